# The sanitizer build: AddressSanitizer and UndefinedBehaviorSanitizer on the
# library, the server and the unit tests. Every undefined-behaviour report
# aborts the program (no recovery), so a report always fails the run.
# Included after the targets are defined; INTERFACE flags on ostrivo_options reach
# every program linked with it.
option(OSTRIVO_SANITIZE "build with -fsanitize=address,undefined" OFF)
if(OSTRIVO_SANITIZE)
  set(OSTRIVO_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  # g++ 12 warns "may be used uninitialized" inside Beast's parser only with
  # the sanitizers' instrumentation; the normal build has no such warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND OSTRIVO_SANITIZE_FLAGS -Wno-maybe-uninitialized)
  endif()
  target_compile_options(ostrivo_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${OSTRIVO_SANITIZE_FLAGS}>)
  target_link_options(ostrivo_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
