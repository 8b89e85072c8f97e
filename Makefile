# The README's commands. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
PORT ?= 27000

.PHONY: deps build run test bench clean

deps:
	@./.ci/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quolmd --port $(PORT) --verbose 3

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DQUOLM_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	cd $(BUILD)-bench/bench && ctest --output-on-failure --verbose

clean:
	rm -rf $(BUILD) $(BUILD)-*
