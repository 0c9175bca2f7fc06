# The two commands of the README. Both install what they need first.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitize format format-check

deps:
	bash scripts/install-deps

# The default build is the test build: developer tools, loopback origins for the stand-ins.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DVELTRIN_TEST_BUILD=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Runs the program against the local stand-ins.
run: build
	bash scripts/run

# Every test: unit, integration and (when the shell is built) end to end.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRIN_SANITIZE=ON \
	  -DVELTRIN_SHELL=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -L 'unit|integration'

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
