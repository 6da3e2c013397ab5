# The two commands of the README: `make run` and `make test`. Both install what they need first.
SHELL := /bin/bash
TOP := $(CURDIR)
BUILD := $(TOP)/native/build
JOBS ?= $(shell nproc)

# What `make run` needs: the window program (with the packaged front end) and korvo-ipc. Every
# other target (the tests, the benchmarks, the test tools) is left to `make build`.
PROGRAM_TARGETS = korvo korvo-ipc

.PHONY: setup build web configure native program run test test-native test-web test-e2e check \
	format clean install dist

setup:
	scripts/setup

web: setup
	npm --prefix web run build

configure: web
	cmake -S native -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

native: configure
	cmake --build $(BUILD) -j $(JOBS)

program: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAM_TARGETS)

build: native

run: program
	scripts/run

# The install folder PREFIX/lib/korvo, PREFIX/bin/korvo, the desktop entry and the icons
# (PREFIX, DESTDIR); a signed release for the updater in dist/ (VERSION, KORVO_SIGNING_KEY,
# KORVO_RELEASE_URL). Both take the build settings KORVO_UPDATER_ENDPOINT and
# KORVO_UPDATER_PUBKEY from the environment.
install: build
	JOBS=$(JOBS) scripts/release install

dist: build
	JOBS=$(JOBS) scripts/release dist

test: build
	$(MAKE) --no-print-directory test-native test-web test-e2e

test-native:
	scripts/private-loopback scripts/with-session ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The type check is make check's: CI runs both, and the tests need no second one.
test-web:
	KORVO_IPC=$(BUILD)/korvo-ipc npm --prefix web test

test-e2e:
	scripts/private-loopback scripts/e2e

# The sources the formatter and the linters keep: native sources, then the front end.
NATIVE_SOURCES = find native/src native/tests native/tools native/fuzz bench \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \)

format:
	$(NATIVE_SOURCES) | xargs clang-format -i
	npm --prefix web run format

# Formatting, types and lint, without changing a file: clang-format, Prettier, svelte-check and
# tsc, ESLint (JavaScript, TypeScript and Svelte rules).
check: setup
	$(NATIVE_SOURCES) | xargs clang-format --dry-run --Werror
	npm --prefix web run lint
	npm --prefix web run check

clean:
	rm -rf $(BUILD) web/build dist
