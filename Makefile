# Front door for building, testing and running kestrova_qnf.
#   make        Release build into build/release
#   make test   CI configuration: Debug, AddressSanitizer + UndefinedBehaviorSanitizer,
#               warnings as errors, then every test through CTest
#   make demo   generates the bundled example models and converts each with qnf-convert
#   make bench  qnf-convert on generated large models beside `cat` of their files: time,
#               peak memory, growth when the model doubles (Release build; BENCH_RUNS
#               pairs of runs, converter and cat alternately: medians and spread)
#   make bench-series  the Google Benchmark series (growing size, depth and width)
#   make fuzz-build  builds the libFuzzer targets (and only what they link) with clang into
#               build/fuzz (needs `bash scripts/install-deps.sh fuzz`); CI runs it
#   make fuzz   make fuzz-build, then runs each target for FUZZ_SECONDS on a
#               scratch copy of its corpus; the first sanitizer report (AddressSanitizer or
#               UndefinedBehaviorSanitizer) ends the run and leaves the input in build/fuzz/
#   make diffcheck  the differential checks of the rewrites (random small graphs evaluated
#               before and after each pass and reader clean-up) with DIFF_ROUNDS graphs each,
#               in the test build; `make test` runs them with a fixed, smaller number
#   make e2echeck  the end-to-end check (seeded random models converted whole and compared with
#               ONNX Runtime) with E2E_MODELS models per format from seed E2E_FIRST, in the test
#               build (needs `bash scripts/install-deps.sh`); `make test` runs 300

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all release test demo bench bench-series fuzz-build fuzz diffcheck e2echeck clean

all: release

release:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_TESTS=OFF
	$(CMAKE) --build build/release -j $(JOBS)

test:
	$(CMAKE) -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=ON -DKQ_WERROR=ON
	$(CMAKE) --build build/ci -j $(JOBS)
	cd build/ci && ctest --output-on-failure -j $(JOBS)

EXAMPLES := build/examples

demo: release
	build/release/tools/make-example-models $(EXAMPLES)
	@for model in $(EXAMPLES)/*.tflite; do \
	  echo "== qnf-convert $$model"; \
	  build/release/tools/qnf-convert "$$model" -o "$${model%.tflite}.qnf" || exit 1; \
	done

BENCH_RUNS ?= 7

bench:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=ON
	$(CMAKE) --build build/release -j $(JOBS) --target kq_model_bench
	build/release/bench/kq_model_bench --runs $(BENCH_RUNS)

bench-series:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=ON
	$(CMAKE) --build build/release -j $(JOBS) --target kq_bench
	build/release/bench/kq_bench

FUZZ_SECONDS ?= 60

fuzz-build:
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKQ_FUZZ=ON -DKQ_BUILD_TESTS=OFF
	$(CMAKE) --build build/fuzz -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@for target in build/fuzz/fuzz/*_fuzz; do \
	  format=$$(basename $$target _fuzz); \
	  mkdir -p build/fuzz/corpus/$$format; \
	  cp -n fuzz/corpus/$$format/* build/fuzz/corpus/$$format/ 2>/dev/null || true; \
	  echo "== $$target ($(FUZZ_SECONDS) s)"; \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=halt_on_error=1 \
	  $$target -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -timeout=30 \
	    -artifact_prefix=build/fuzz/ build/fuzz/corpus/$$format || exit 1; \
	done

DIFF_ROUNDS ?= 20000

diffcheck:
	$(CMAKE) -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=ON -DKQ_WERROR=ON
	$(CMAKE) --build build/ci -j $(JOBS)
	@found=0; for binary in build/ci/kestrova_qnf/*/kestrova_qnf_*_tests; do \
	  if $$binary --gtest_list_tests --gtest_filter='Differential*' | grep -q '^ '; then \
	    found=1; echo "== $$binary (DIFF_ROUNDS=$(DIFF_ROUNDS))"; \
	    KQ_DIFF_ROUNDS=$(DIFF_ROUNDS) $$binary --gtest_filter='Differential*' || exit 1; \
	  fi; \
	done; test $$found = 1

E2E_MODELS ?= 20000
E2E_FIRST ?= 1

e2echeck:
	$(CMAKE) -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=ON -DKQ_WERROR=ON
	$(CMAKE) --build build/ci -j $(JOBS) --target e2e_check
	build/ci/tools/e2e_check --models $(E2E_MODELS) --first $(E2E_FIRST)

clean:
	rm -rf build
