# The marshal encoder's cost per value for the same values nested 1 and 200
# tables deep (bench/marshal_depth.lua), under both interpreters. It fails
# when the ratio passes max_ratio: near 1 when every byte is copied once, 3 to
# 5 when each body is copied once more at every level. A benchmark, not a
# test: timings on a shared machine do not belong in CI.
MARSHAL_DEPTH_ARGS ?= max_ratio=2.5

.PHONY: bench-marshal-depth

bench-marshal-depth: build
	@for lua in $(INTERPRETERS); do \
	  $(LUA_ENV) $$lua bench/marshal_depth.lua $(MARSHAL_DEPTH_ARGS) || exit 1; \
	done
