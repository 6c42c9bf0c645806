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

.PHONY: all deps test-deps configure build checked-build test demo proxy bench bench-peer bench-import fuzz clean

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

# The checked build: the module, its stand-ins and its unit and export tests
# with assertions live (NDEBUG undefined), so that every lock rule the code
# states with AssertHeld is checked; built in a folder of its own, with its own
# Wine prefix. Not the shipped build.
CHECKED_BUILD ?= build-assert
CHECKED_DIR   := $(abspath $(CHECKED_BUILD))

$(CHECKED_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(CHECKED_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWA_CHECKED=ON

checked-build: deps $(CHECKED_BUILD)/CMakeCache.txt
	@cmake --build $(CHECKED_BUILD) -j $(JOBS) -- --no-print-directory

# ctest's summary is repeated as the run's last line, after the list of tests
# that did not run and of those that passed only when run again; it covers the
# shipped build's tests and then the checked build's. A test that fails is run
# once more: under a loaded machine a Wine process now and then fails to start
# at all (no output, a hundredth of a second); the summary names every such
# test, so that a flaky one is seen, not hidden.
CTEST := ctest -j $(JOBS) --output-on-failure --repeat until-pass:2
test: test-deps build checked-build
	@scripts/wine-prefix.sh start
	@cd $(BUILD) && $(CTEST) | tee ctest.log; rc=$$?; \
	    cd $(CURDIR) && scripts/wine-prefix.sh stop; \
	    export WA_BUILD_DIR=$(CHECKED_DIR) WINEPREFIX=$(CHECKED_DIR)/wineprefix; \
	    echo "== the checked build (assertions live): $(CHECKED_BUILD) =="; \
	    scripts/wine-prefix.sh start; \
	    cd $(CHECKED_BUILD) && $(CTEST) | tee ctest.log; checked_rc=$$?; \
	    cd $(CURDIR) && scripts/wine-prefix.sh stop; \
	    scripts/ctest-summary.sh $(BUILD)/ctest.log $(CHECKED_BUILD)/ctest.log; \
	    [ $$rc -eq 0 ] && [ $$checked_rc -eq 0 ]

# Only what the demo runs is built (demo/build.sh), quietly but for a line per
# step and the build's percentage: its output goes to build/demo-build.log and
# is shown when it fails. Each run's logs stay in build/demo/runs/.
demo:
	@demo/build.sh $(BUILD) $(JOBS)
	@demo/run.sh

# The proxy by hand (demo/README.md): origin, wineserver and wqhost --proxy,
# all ended on Ctrl-C or PROXY_ARGS="--max-seconds N" / "--stop-file F".
proxy:
	@demo/build.sh $(BUILD) $(JOBS)
	@demo/proxy.sh $(PROXY_ARGS)

# The merge list's memory with long URLs; the heap of a full verdict cache;
# lookups per second of the URL library on generated 16 MB and 160 MB
# libraries beside their floors; requests per
# second through the whole module beside the floor of its queue, run from
# copies of the binaries without their debug information as they ship (Wine
# keeps a binary's debug sections in its working set); a policy's application
# and the longest wait of a request meanwhile; the longest wait of a request
# while a patch of a 160 MB library is installed. Some minutes; not part of
# the tests. Every "name: value" line comes again at the end, to compare one
# run with another.
bench: build
	@scripts/wine-prefix.sh start
	@$(WINE_RUN) $(BUILD)/bin/audit_memory_bench.exe | tee $(BUILD)/bench.log || { scripts/wine-prefix.sh stop; exit 1; }
	@$(WINE_RUN) $(BUILD)/bin/cache_memory_bench.exe | tee -a $(BUILD)/bench.log || { scripts/wine-prefix.sh stop; exit 1; }
	@$(WINE_RUN) $(BUILD)/bin/urllib_bench.exe | tee -a $(BUILD)/bench.log; rc=$$?; \
	    if [ $$rc -eq 0 ]; then scripts/stripped-copies.sh $(BUILD)/bin $(BUILD)/bench-bin \
	        e2e_bench.exe wqurllib.exe && \
	        $(WINE_RUN) $(BUILD)/bench-bin/e2e_bench.exe | tee -a $(BUILD)/bench.log; rc=$$?; fi; \
	    if [ $$rc -eq 0 ]; then $(WINE_RUN) $(BUILD)/bin/policy_wait_bench.exe | tee -a $(BUILD)/bench.log; rc=$$?; fi; \
	    if [ $$rc -eq 0 ]; then $(WINE_RUN) $(BUILD)/bin/install_wait_bench.exe | tee -a $(BUILD)/bench.log; rc=$$?; fi; \
	    scripts/wine-prefix.sh stop; \
	    echo "== ratios =="; tr -d '\r' <$(BUILD)/bench.log | \
	        grep -aE '^[a-z][a-z0-9/+-]*( [a-z0-9/+-]+)*: -?[0-9.]+$$'; exit $$rc

# The module against Debian's squidGuard (installed when missing) on the
# filter's own request mix, every decision a new host: both databases built
# from one generated list of a million domains, both timed on the same
# requests in rounds of one sitting (scripts/bench-peer.py says how each is
# timed). About a minute; ends with "ratio module/squidguard: X".
bench-peer: build
	@scripts/wine-prefix.sh start
	@python3 scripts/bench-peer.py $(CURDIR) $(WA_BUILD_DIR); rc=$$?; \
	    scripts/wine-prefix.sh stop; exit $$rc

# The library import at scale: 10 million entries imported and written, at the
# default memory budget and at one that sorts in runs; time and peak memory of
# each (about two minutes and 500 MB of list files in build/bench-import, kept).
bench-import: build
	@scripts/wine-prefix.sh start
	@python3 tools/libtool/bench_import.py $(CURDIR) $(WA_BUILD_DIR); rc=$$?; \
	    scripts/wine-prefix.sh stop; exit $$rc

# Mutation fuzzing of the module, on a build of its own whose undefined
# behaviour, checked-library faults and failed assertions end the process:
# the parsing targets in process, guided by coverage, the targets that restart
# the module through its exports (README, "Build and test details"). About
# FUZZ_SECONDS in all (plus the build); prints "N inputs, M crashes" last and
# fails on a crash or a hang, keeping the input in $(FUZZ_BUILD)/fuzz-out/crashes/.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SEED    ?= $(shell date +%s)
FUZZ_DIR     := $(abspath $(FUZZ_BUILD))

$(FUZZ_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWA_FUZZ=ON

fuzz: deps $(FUZZ_BUILD)/CMakeCache.txt
	@export WA_BUILD_DIR=$(FUZZ_DIR) WINEPREFIX=$(FUZZ_DIR)/wineprefix; \
	    scripts/wine-prefix.sh start && \
	    cmake --build $(FUZZ_BUILD) -j $(JOBS) --target wa_fuzz -- --no-print-directory && \
	    $(WINE_RUN) $(FUZZ_BUILD)/bin/wa_fuzz.exe run --seconds $(FUZZ_SECONDS) --seed $(FUZZ_SEED); \
	    rc=$$?; scripts/wine-prefix.sh stop; exit $$rc

clean:
	rm -rf $(BUILD) $(CHECKED_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)

# The release package: a Release build of its own in $(PACKAGE_BUILD) (no Wine
# needed), the zip, the symbol files and SHA256SUMS in $(PACKAGE_BUILD)/package.
.PHONY: package
PACKAGE_BUILD ?= build-package
package: deps
	@package/make-package.sh $(PACKAGE_BUILD) $(PACKAGE_BUILD)/package $(JOBS)
