# The two commands a newcomer needs:
#   make demo   builds the module and runs it on the bundled demo installation
#   make test   builds everything and runs every test under Wine
BUILD      ?= build
JOBS       ?= $(shell nproc)
WINE_RUN   := $(CURDIR)/scripts/wine-run.sh
export WA_BUILD_DIR := $(abspath $(BUILD))
export WINEPREFIX   := $(WA_BUILD_DIR)/wineprefix

SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: all deps test-deps configure build test demo bench clean

all: build

deps:
	@scripts/install-deps.sh

# The end-to-end test renders the redirect page in headless Chromium with a CJK font.
test-deps:
	@WA_EXTRA_PACKAGES="chromium fonts-wqy-zenhei" scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/CMakeCache.txt

# The build runs the demo's tools under Wine. The prefix is made first: two
# Wine processes that both find it missing race to create it and one fails.
build: deps configure
	@scripts/wine-prefix.sh start
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory; rc=$$?; \
	    scripts/wine-prefix.sh stop; exit $$rc

# ctest's summary is repeated as the run's last line, after the list of tests
# that did not run.
test: test-deps build
	@scripts/wine-prefix.sh start
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure | tee ctest.log; rc=$$?; \
	    cd $(CURDIR) && scripts/wine-prefix.sh stop; \
	    scripts/ctest-summary.sh $(BUILD)/ctest.log; exit $$rc

demo: build
	@scripts/wine-prefix.sh start
	@$(WINE_RUN) $(BUILD)/bin/wqhost.exe --install $(WA_BUILD_DIR)/demo/install; rc=$$?; \
	    scripts/wine-prefix.sh stop; exit $$rc

# Lookups per second of the URL library on generated 16 MB and 160 MB libraries,
# then requests per second through the whole module beside the floor of its
# queue (some minutes; not part of the tests). The ratio lines of both come
# again at the end, to compare one run with another.
bench: build
	@scripts/wine-prefix.sh start
	@$(WINE_RUN) $(BUILD)/bin/urllib_bench.exe | tee $(BUILD)/bench.log; rc=$$?; \
	    if [ $$rc -eq 0 ]; then $(WINE_RUN) $(BUILD)/bin/e2e_bench.exe | tee -a $(BUILD)/bench.log; rc=$$?; fi; \
	    scripts/wine-prefix.sh stop; \
	    echo "== ratios =="; grep -aE '^(ratio|peak-mb) ' $(BUILD)/bench.log | tr -d '\r'; exit $$rc

clean:
	rm -rf $(BUILD)
