# Cross build for 32-bit ARM (armhf) with Debian's multiarch packages; the
# test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# No -L prefix: the programs then load ld.so and libc from the same multiarch
# libc6:armhf package. Mixing the cross toolchain's ld.so with the multiarch
# libc (their versions differ) crashes in the pthread functions.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
