# Two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD_RELEASE := build/release
BUILD_TEST := build/test

.PHONY: run test deps build-release build-test bench fuzz clean

deps:
	@if [ "$$(id -u)" = 0 ]; then bash scripts/install-deps; else sudo bash scripts/install-deps; fi

build-release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DRANVEX_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target ranvex

# The collector's root is the folder of its executable: config.yaml, db/ and log/ live there.
run: build-release
	@test -f $(BUILD_RELEASE)/src/cmd/ranvex/config.yaml || cp scripts/config.yaml $(BUILD_RELEASE)/src/cmd/ranvex/config.yaml
	cd $(BUILD_RELEASE)/src/cmd/ranvex && env -u TEMP -u TMP ./ranvex

build-test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRANVEX_SANITIZE=ON -DRANVEX_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)

test: build-test
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRANVEX_TESTS=OFF -DRANVEX_BENCH=ON
	cmake --build build/bench -j $(JOBS)

fuzz: deps
	bash scripts/fuzz.sh

clean:
	rm -rf build
