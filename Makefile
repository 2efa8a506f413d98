# Set-up, build and test of velatrix. `make test` works on a fresh machine.
PYTHON ?= python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

APT_PACKAGES := g++ make pkg-config ffmpeg \
	libavformat-dev libavcodec-dev libswscale-dev libavutil-dev \
	libhdf5-dev libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev \
	libturbojpeg0-dev liblz4-dev
PIP_PACKAGES := numpy loguru onnxruntime onnx h5py pytest pybind11 cmake ninja scikit-build-core pillow

.PHONY: all deps build test bench clean

all: build

deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@missing=$$(for p in $(PIP_PACKAGES); do \
		$(PYTHON) -m pip show -q $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		$(PYTHON) -m pip install -q $$missing; \
	fi

build:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
		-Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# TESTS narrows the run; pytest's "no tests collected" (exit 5) is not a failure.
test: deps build
	@$(PYTHON) -m pytest -q $(TESTS); rc=$$?; [ $$rc -eq 5 ] && rc=0; exit $$rc

bench: deps build
	@for b in bench/bench_*.py; do echo "== $$b"; PYTHONPATH=src:tools $(PYTHON) $$b || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
	find src -name '*.so' -delete
