# The two commands a newcomer needs:
#   make demo   builds the module and runs it on the bundled demo installation
#   make test   builds everything and runs every test under Wine
BUILD      ?= build
JOBS       ?= $(shell nproc)
WINE_RUN   := $(CURDIR)/scripts/wine-run.sh
export WA_BUILD_DIR := $(abspath $(BUILD))
export WINEPREFIX   := $(WA_BUILD_DIR)/wineprefix
WINESERVER := $(shell [ -x /usr/lib/wine/wineserver64 ] && echo /usr/lib/wine/wineserver64 || echo wineserver)

.PHONY: all deps configure build test demo clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# A Wine prefix of the build's own, made once; the server stays up for the
# run and is stopped at the end so that nothing is left running.
prefix: build
	@scripts/wine-prefix.sh start

test: build
	@scripts/wine-prefix.sh start
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure; rc=$$?; \
	    cd $(CURDIR) && scripts/wine-prefix.sh stop; exit $$rc

demo: build
	@scripts/wine-prefix.sh start
	@$(WINE_RUN) $(BUILD)/bin/wqhost.exe --install $(WA_BUILD_DIR)/demo/install; rc=$$?; \
	    scripts/wine-prefix.sh stop; exit $$rc

clean:
	rm -rf $(BUILD)
