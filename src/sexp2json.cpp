#include "sexp2json.h"

// Minimal forms until the description lands.
picojson::value SEXP2JSON::getVectorAtomic(SEXP &, int) { return picojson::value(); }
std::string SEXP2JSON::AtomicType(SEXP &) { return ""; }
std::vector<std::string> SEXP2JSON::toStringVector(SEXP &) { return {}; }
picojson::value SEXP2JSON::getExcerpt(SEXP &, const std::string &) { return picojson::value(); }
picojson::value SEXP2JSON::getFull(SEXP &, const std::string &) { return picojson::value(); }
