# make run   installs what building and running need, builds and starts Velmora
# make test  installs that and the test tools, builds and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
# Which set scripts/deps.sh installs: "run", or "test" for the targets that run tests.
DEPS_FOR ?= run
test fuzz bench format: DEPS_FOR = test

.PHONY: run test deps build unit e2e fuzz bench format clean

run: build
	./$(BUILD)/velmora

test: build
	bash scripts/test.sh $(BUILD)

deps:
	bash scripts/deps.sh $(DEPS_FOR)

build: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi
	cmake --build $(BUILD) -j $(JOBS)

fuzz: deps
	bash scripts/fuzz.sh

bench: build
	bash scripts/bench.sh $(BUILD)

# Formats the C++ and JavaScript files as make test's check wants them (scripts/format.sh).
format: deps
	bash scripts/format.sh

clean:
	rm -rf $(BUILD)
