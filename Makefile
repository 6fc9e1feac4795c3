# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
WERROR ?= OFF
JOBS ?= 2

.PHONY: deps configure build run test bench screenshot clean

deps:
	@bash tools/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DMORLAKEN_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/app/morlaken

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS) --no-tests=error

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

screenshot: build
	bash tools/screenshot.sh $(BUILD)/app/morlaken shot.png

clean:
	rm -rf $(BUILD)
