# Set-up, build and test of velatrix. `make test` works on a fresh machine.
PYTHON ?= python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

APT_PACKAGES := g++ make pkg-config ffmpeg \
	libavformat-dev libavcodec-dev libswscale-dev libavutil-dev \
	libhdf5-dev libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev \
	libturbojpeg0-dev liblz4-dev espeak-ng
# The stub check compares with what the generator writes from pybind11's modules, and
# the type check's verdict moves with the checker's version: those three are pinned
# (NAME==VERSION).
PIP_PACKAGES := numpy loguru onnxruntime onnx h5py pytest pybind11==3.1.0 cmake ninja scikit-build-core pillow soxr \
	pybind11-stubgen==3.0.0 mypy==2.4.1

.PHONY: all deps build stubs check-types test soak demo bench clean fuzz-deps fuzz test-asan test-tsan

all: build

deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@missing=$$(for p in $(PIP_PACKAGES); do \
		name=$${p%%==*}; want=$${p#"$$name"}; want=$${want#==}; \
		have=$$($(PYTHON) -m pip show $$name 2>/dev/null | sed -n 's/^Version: //p'); \
		[ -n "$$have" ] && { [ -z "$$want" ] || [ "$$have" = "$$want" ]; } || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		$(PYTHON) -m pip install -q $$missing; \
	fi

build:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
		-Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Typed stubs of the extension modules, made from the built modules (tools/make_stubs.py).
# Rerun after a change of a binding or its documentation (native/*/api_docs.cpp).
stubs: build
	PYTHONPATH=src:tools $(PYTHON) tools/make_stubs.py src

# The stubs match what the built modules give, and the examples type-check against them.
TYPED_EXAMPLES := examples/
check-types: build
	@PYTHONPATH=src:tools $(PYTHON) tools/make_stubs.py --check src
	@$(PYTHON) -m mypy --strict $(TYPED_EXAMPLES) $$(find src/velatrix -name '*.pyi')

# TESTS narrows the run (and skips the short soak and the type checks); pytest's "no tests
# collected" (exit 5) is not a failure. The soak goes first, so that pytest's summary
# closes the output.
test: deps build
	@[ -n "$(TESTS)" ] || $(MAKE) --no-print-directory check-types
	@[ -n "$(TESTS)" ] || $(PYTHON) tools/soak.py --seconds 20
	@$(PYTHON) -m pytest -q $(TESTS); rc=$$?; [ $$rc -eq 5 ] && rc=0; exit $$rc

# One asynchronous runtime under random use, then leak and lost-audio checks.
SOAK_SECONDS ?= 600
soak: deps build
	$(PYTHON) tools/soak.py --seconds $(SOAK_SECONDS)

# Builds the sample avatar and has it speak: out/demo.mp4 and out/demo_strip.png.
demo: deps build
	$(PYTHON) examples/demo.py

bench: deps build
	@for b in bench/bench_*.py; do echo "== $$b"; PYTHONPATH=src:tools $(PYTHON) $$b || exit 1; done

# Fuzzing: libFuzzer (clang) over the C++ parsers, atheris over the Python-side ones.
# `make fuzz FUZZ_TIME=600 FUZZ_JOBS=4 FUZZ_TARGETS="container blob_archive"`;
# FUZZ_FLAGS=-a runs every target through the Python API of an ASan build instead.
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?=
FUZZ_FLAGS ?=
FUZZ_APT := clang libclang-rt-14-dev llvm
FUZZ_PIP := atheris

fuzz-deps: deps
	@missing=$$(for p in $(FUZZ_APT); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@$(PYTHON) -m pip show -q $(FUZZ_PIP) >/dev/null 2>&1 || $(PYTHON) -m pip install -q $(FUZZ_PIP)

fuzz: fuzz-deps build
	@PYTHON=$(PYTHON) fuzz/run.sh $(FUZZ_FLAGS) -t $(FUZZ_TIME) -j $(FUZZ_JOBS) $(FUZZ_TARGETS)

# Sanitizer builds go into a copy of the package (build-*/pkg), never over src/, and the
# suite runs against that copy with the sanitizer runtime preloaded and the interpreter's
# own allocator replaced by malloc so that every Python allocation is checked too.
# TESTS narrows the run as for `make test`.
define sanitized_build
	@rm -rf $(1)/pkg && mkdir -p $(1)/pkg && cp -a src/velatrix $(1)/pkg/ && find $(1)/pkg \( -name '*.so' -o -name _h5reader \) -delete
	@cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CXX) $(2) \
		-DVELATRIX_OUTPUT_DIR=$(CURDIR)/$(1)/pkg \
		-DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
		-Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) >/dev/null
	@cmake --build $(1) -j $(JOBS)
endef

# libstdc++ is preloaded too: the interpreter does not link it, and ASan must find its
# __cxa_throw at start-up. The interpreter is named by its real path (a launcher script
# would run under the sanitizer too). Child interpreters inherit the preloaded runtime,
# so the tests start them on the package they test (sys.path): a release build's HDF5
# reader limits its address space, and the runtime cannot start in it. Reports go to
# build-asan/report.<pid>, since pytest captures stderr. fuzz/asan_reports.py says which
# reports count: errors, except HDF5's own in the reader processes that contain them;
# leaks of our code in the test process itself; and any report showing that the
# sanitizer could not run a process as intended.
# intercept_tls_get_addr=0: when a module's dynamic TLS block lies 16 bytes past a page
# start, this runtime takes the 16 bytes before it for an old glibc's block header; with
# the sanitizer's malloc they are its chunk header, so the leak check scans a wild range,
# its tracer crashes, and the process exits with LSAN_OPTIONS's exitcode, not its own.
# Those blocks come from the dynamic linker, whose allocations the leak check counts as
# reachable anyway.
PYEXE = $$($(PYTHON) -c 'import sys; print(sys.executable)')
test-asan: deps
	$(call sanitized_build,build-asan,-DVELATRIX_SANITIZE=ON)
	@rm -f build-asan/report.*; py=$(PYEXE); \
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:intercept_tls_get_addr=0:log_path=$(CURDIR)/build-asan/report$(ASAN_EXTRA) \
	LSAN_OPTIONS=exitcode=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/build-asan/report \
	$$py -m pytest -q -p no:cacheprovider -o pythonpath="build-asan/pkg tools tests" $(TESTS) & \
	pid=$$!; wait $$pid; rc=$$?; [ $$rc -eq 5 ] && rc=0; \
	$(PYTHON) fuzz/asan_reports.py $$pid build-asan/report.* || rc=1; exit $$rc

# ThreadSanitizer over the tests that share one reader or store between threads, or close
# one under a running get. Reports inside the uninstrumented system libraries are
# suppressed (fuzz/tsan.supp).
TSAN_TESTS ?= -k "concurrent or close or thread or background"
test-tsan: deps
	$(call sanitized_build,build-tsan,-DVELATRIX_TSAN=ON)
	@rm -f build-tsan/report.*; py=$(PYEXE); \
	LD_PRELOAD="$$($(CXX) -print-file-name=libtsan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc \
	TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/fuzz/tsan.supp log_path=$(CURDIR)/build-tsan/report" \
	$$py -m pytest -q -p no:cacheprovider -o pythonpath="build-tsan/pkg tools tests" $(TSAN_TESTS) $(TESTS); \
	rc=$$?; [ $$rc -eq 5 ] && rc=0; \
	for f in build-tsan/report.*; do [ -e "$$f" ] && { cat "$$f"; rc=1; }; done; exit $$rc

clean:
	rm -rf $(BUILD_DIR)
	find src \( -name '*.so' -o -name _h5reader \) -delete
