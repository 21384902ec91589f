# Front end over CMake.
#   make          build the library and kov (release build in build/)
#   make run      build the library and kov only, then show kov at work on a
#                 bundled CP1251 letter (ARGS="..." runs kov with those instead)
#   make check    build and run every test: release, ASan+UBSan, and TSan for
#                 the thread-heavy modules (configuring first checks the
#                 module layers against the includes: scripts/layers.cmake)
#   make check-modules  build each module alone, with what it includes, and
#                 its tests (build-modules/<module>)
#   make bench    build the benchmarks and run the comparison script
#   make install  install library, headers, CMake package and kov
#   make fuzz     build the libFuzzer harnesses with clang (build-fuzz/) and
#                 run each for FUZZ_SECONDS (default 60)
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
ARGS   ?=
SAMPLE := kov/sample/letter-cp1251.txt
CMAKE  ?= cmake
CTEST  ?= ctest
TSAN_MODULES ?= sync;ipc;sysinfo;log;process;envMgr;csv;registry
FUZZ_SECONDS ?= 60
MODULES := $(notdir $(wildcard utilitis/src/*))

.PHONY: all deps build run check check-release check-asan check-tsan check-install check-modules bench fuzz install clean

all: build

deps:
	@sh scripts/deps.sh

build: deps
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build build -j $(JOBS)

# kov's return codes (0 replaced, 1 nothing replaced) are answers, not make
# errors; only -1 (an error) fails the target.
run: deps
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build build -j $(JOBS) --target kov
ifeq ($(strip $(ARGS)),)
	@echo '$$ kov -stdio -fic:стар -t:нов -encin:CP1251 -encout:UTF-8 -encarg:UTF-8 -frc -trc < $(SAMPLE)'
	@./build/kov -stdio -fic:стар -t:нов -encin:CP1251 -encout:UTF-8 -encarg:UTF-8 -frc -trc < $(SAMPLE)
else
	@./build/kov $(ARGS); rc=$$?; echo "(kov returned $$rc)"; [ $$rc -le 1 ]
endif

check: check-release check-asan check-tsan check-install

check-release: deps
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build build -j $(JOBS)
	cd build && $(CTEST) --output-on-failure -j $(JOBS)

# a program of someone else's builds against the installed package
check-install: check-release
	bash tests/install/check.sh build

check-asan: deps
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVN_SANITIZE=address -DVN_BUILD_KOV=ON >/dev/null
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST) --output-on-failure -j $(JOBS)

check-tsan: deps
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVN_SANITIZE=thread -DVN_BUILD_KOV=OFF \
	  "-DVN_TEST_MODULES=$(TSAN_MODULES)" >/dev/null
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) --output-on-failure -j $(JOBS)

check-modules: deps
	@for m in $(MODULES); do \
	  echo "== $$m alone"; \
	  $(CMAKE) -S . -B build-modules/$$m -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVN_MODULES=$$m" \
	    "-DVN_TEST_MODULES=$$m" >/dev/null && \
	  $(CMAKE) --build build-modules/$$m -j $(JOBS) >/dev/null || exit 1; \
	done

bench: deps
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build build-bench -j $(JOBS)
	bash bench/compare.sh build-bench

fuzz:
	@sh scripts/deps.sh fuzz
	CC=clang-14 CXX=clang++-14 $(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVN_SANITIZE=address -DVN_FUZZ=ON -DVN_BUILD_KOV=OFF -DVN_TEST_MODULES=none >/dev/null
	$(CMAKE) --build build-fuzz -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh tests/fuzz/run.sh build-fuzz

install: build
	$(CMAKE) --install build

clean:
	rm -rf build build-asan build-tsan build-bench build-modules
