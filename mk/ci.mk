# What CI runs (.ci/run: `make ci`), in this order, in one make: a target
# that several of them need (build, deps) is made once. The README's two
# commands come first, then the cases that need gigabytes, alone;
# test-apicheck replays the corpus that fuzz-smoke left.
CI_LIST = test demo test-big test-asan test-clang \
          bench-smoke test-cross fuzz-smoke test-apicheck test-rock test-install test-deb \
          check-help test-tsan test-luajit2 soak-smoke soak-leak-check \
          test-lua-allocator test-lua-allocator-luajit

.PHONY: ci ci-list

# -j1: the order is the list's; each step runs its own builds in parallel.
ci: ## what CI runs: every target of CI_LIST in mk/ci.mk, in order
	$(MAKE) --no-print-directory -j1 $(CI_LIST)

ci-list: ## print what make ci runs, in order
	@for t in $(CI_LIST); do echo $$t; done
