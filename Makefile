# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
WERROR ?= OFF
JOBS ?= 2

FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_ini_read fuzz_ini_write fuzz_number
# Every sanitizer report, leaks included, fails the run; tools/lsan.supp names the one system
# library whose own leaks are left out.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0

PREFIX ?= $(HOME)/.local

# ThreadSanitizer: the tests of the thread owner, the range runs and the watch (ctest label
# threads), in build-tsan/; a report fails the run.
TSAN_TARGETS = test_workers test_rangerun test_notify test_reportschedule test_listingpace
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: deps configure build run test fast bench screenshot clean sanitize tsan fuzz install uninstall deb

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

# The inner loop: the tests that need no mount, no root and no package (ctest label fast).
fast: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS) --no-tests=error -L fast

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall: build
	@cmake -DBUILD=$(abspath $(BUILD)) -DPREFIX=$(PREFIX) -P cmake/Uninstall.cmake

sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DMORLAKEN_SANITIZE=ON -DMORLAKEN_BENCH=OFF -DMORLAKEN_WERROR=$(WERROR) >/dev/null
	@cmake --build build-asan -j$(JOBS)
	cd build-asan && QT_QPA_PLATFORM=offscreen $(SAN_ENV) ctest --output-on-failure -j$(JOBS) --no-tests=error -LE package

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DMORLAKEN_BENCH=OFF -DMORLAKEN_WERROR=$(WERROR) >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j$(JOBS) --no-tests=error -L threads

fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DMORLAKEN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j$(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; mkdir -p build-fuzz/corpus/$$t build-fuzz/findings; \
	  build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/findings/$$t- build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

bench: build
	@for b in $(BUILD)/bench/bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  case "$$b" in *_floor) continue;; esac; \
	  echo "== $$b"; "$$b" || exit 1; \
	done
	@bash bench/startup_mapped.sh $(BUILD)

# The Debian package of the current tree, in build-deb/.
deb: deps
	@bash tools/build-deb.sh build-deb

screenshot: build
	bash tools/screenshot.sh $(BUILD)/app/morlaken shot.png

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-deb
