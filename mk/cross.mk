# The C++ test layer on two more targets, to show that both streams write the
# same bytes whatever the machine's byte order and word size:
#   s390x: big-endian, 64-bit, under qemu-user;
#   i386:  little-endian, 32-bit, run directly.
# Set-up is part of the target: cross compilers, qemu and the 32-bit run-time
# libraries from Debian; the target's Lua 5.1 is unpacked from Debian's own
# packages into the build folder (scripts/cross-test.sh).
## BUILD_CROSS_S390X  the build folder of make test-cross-s390x
BUILD_CROSS_S390X ?= build-cross-s390x
## BUILD_CROSS_I386  the build folder of make test-cross-i386
BUILD_CROSS_I386 ?= build-cross-i386

CROSS_DEPS = g++-s390x-linux-gnu g++-i686-linux-gnu qemu-user \
             libc6-i386 lib32stdc++6 lib32gcc-s1 googletest cmake make

.PHONY: cross-deps test-cross test-cross-s390x test-cross-i386

cross-deps: ## install the cross compilers, qemu and the 32-bit run-time libraries
	@$(ENSURE_DEPS) $(CROSS_DEPS)

test-cross: test-cross-s390x test-cross-i386 ## the C++ tests on s390x (under qemu) and on i386

test-cross-s390x: cross-deps ## the C++ tests built for s390x, big-endian, under qemu-user
	sh scripts/cross-test.sh s390x $(BUILD_CROSS_S390X) $(JOBS)

test-cross-i386: cross-deps ## the C++ tests built for i386, 32-bit, run directly
	sh scripts/cross-test.sh i386 $(BUILD_CROSS_I386) $(JOBS)

