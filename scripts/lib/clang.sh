# Sourced by the scripts that need clang with libFuzzer: picks the newest
# installed clang++ (plain or versioned, e.g. clang++-14) that can link a
# fuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.

# Debian packages that bring the distribution's default clang and its
# sanitizer and fuzzer runtimes.
CLANG_PACKAGES=(clang libclang-rt-dev)

# Sets CLANG_CC and CLANG_CXX; returns 1 when no usable clang is installed.
pick_clang() {
  local candidates cxx probe
  candidates=$(compgen -c | grep -E '^clang\+\+(-[0-9]+)?$' | sort -u -t- -k2,2nr) || return 1
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/probe.cpp"
  for cxx in $candidates; do
    if "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
      CLANG_CXX=$cxx
      CLANG_CC=${cxx/clang++/clang}
      rm -rf "$probe"
      return 0
    fi
  done
  rm -rf "$probe"
  return 1
}
