# Front door for building, testing and running kestrova_qnf.
#   make        Release build into build/release
#   make test   CI configuration: Debug, AddressSanitizer + UndefinedBehaviorSanitizer,
#               warnings as errors, then every test through CTest
#   make demo   generates the bundled example models and converts each with qnf-convert
#   make bench  runs the benchmarks (Release build)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all release test demo bench clean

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

bench:
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=ON
	$(CMAKE) --build build/release -j $(JOBS) --target kq_bench
	build/release/bench/kq_bench

clean:
	rm -rf build
