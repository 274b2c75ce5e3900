# libFuzzer targets (clang only): every fuzz/<name>.cpp becomes the program
# fuzz_<name>. They link ostrivo_fuzz_core: the sources they reach, built once
# more with coverage instrumentation (fuzzer-no-link), AddressSanitizer and
# UndefinedBehaviorSanitizer. The networking, database and page sources are
# left out (no target reaches them; they are the slowest to compile). The
# embedded file set (.incbin) is in, as the download list's icons use it. scripts/fuzz.sh configures build-fuzz with
# this option and runs the targets.
option(OSTRIVO_FUZZ "build the libFuzzer targets in fuzz/ (needs clang)" OFF)
if(OSTRIVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTRIVO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(OSTRIVO_FUZZ_SANITIZERS address,undefined)
  # The operating-system layer whole (what files.cpp uses grows with it).
  file(GLOB OSTRIVO_FUZZ_LIBRARY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/*.cpp)
  foreach(file
      handlers/compress handlers/content_coding http/context base/digest handlers/embedded base/http_date
      net/listen_address base/log http/h2/codec http/request_steps handlers/core_handlers
      handlers/templates base/worker_pool base/metrics base/build_info net/acme_challenges net/tls
      handlers/mime_types handlers/multipart http/router base/settings handlers/static_files base/strings base/task_count
      site/site services/form services/jwt live/drell live/frame pages/download_list
      http/h1/request_head http/message net/tls_stream
      # The settings' table, assembled from each layer's rows as the server does.
      app/settings_table app/server_settings net/settings net/connection_budget http/h2/settings
      pages/settings services/settings acme/settings)
    list(APPEND OSTRIVO_FUZZ_LIBRARY_SOURCES ${CMAKE_SOURCE_DIR}/src/${file}.cpp)
  endforeach()
  # boost_impl.cpp: the library is built with Asio's and Beast's separate
  # compilation too (the definitions are copied below).
  add_library(ostrivo_fuzz_core STATIC ${OSTRIVO_FUZZ_LIBRARY_SOURCES} ${ostrivo_embedded_SOURCES}
    ${CMAKE_BINARY_DIR}/boost_impl.cpp)
  set_target_properties(ostrivo_fuzz_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  add_dependencies(ostrivo_fuzz_core build_stamp)
  # The same include directories, definitions, options and libraries as the program (ostrivo_options).
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
    get_target_property(value ostrivo_options INTERFACE_${prop})
    if(value)
      set_property(TARGET ostrivo_fuzz_core PROPERTY INTERFACE_${prop} "${value}")
      if(NOT prop STREQUAL "LINK_LIBRARIES")
        set_property(TARGET ostrivo_fuzz_core PROPERTY ${prop} "${value}")
      endif()
    endif()
  endforeach()
  set(fuzz_common -fno-omit-frame-pointer -g -fno-sanitize-recover=undefined)
  target_compile_options(ostrivo_fuzz_core PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link,${OSTRIVO_FUZZ_SANITIZERS} ${fuzz_common}>)

  file(GLOB OSTRIVO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  add_custom_target(fuzz_all)
  foreach(src ${OSTRIVO_FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,${OSTRIVO_FUZZ_SANITIZERS} ${fuzz_common})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,${OSTRIVO_FUZZ_SANITIZERS})
    target_link_libraries(fuzz_${name} PRIVATE ostrivo_fuzz_core)
    add_dependencies(fuzz_all fuzz_${name})
  endforeach()
endif()
