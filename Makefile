# make run   installs what is missing, builds and starts Velmora
# make test  installs what is missing, builds and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build unit e2e fuzz bench clean

run: build
	./$(BUILD)/velmora

test: build
	bash scripts/test.sh $(BUILD)

deps:
	bash scripts/deps.sh

build: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi
	cmake --build $(BUILD) -j $(JOBS)

fuzz: deps
	bash scripts/fuzz.sh

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
