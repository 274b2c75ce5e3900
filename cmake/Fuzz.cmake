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
  # The layers the targets reach whole, below the networking (what their
  # files use grows with them), and a few files of the layers above.
  set(OSTRIVO_FUZZ_LIBRARY_SOURCES)
  foreach(folder platform base http http/h1 http/h2 http/h3 handlers)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
    list(APPEND OSTRIVO_FUZZ_LIBRARY_SOURCES ${sources})
  endforeach()
  # HTTP/1.1's and HTTP/2's sessions and HTTP/3's engine sit on the
  # networking, which no target reaches (HTTP/3's target feeds a connection).
  list(REMOVE_ITEM OSTRIVO_FUZZ_LIBRARY_SOURCES
    ${CMAKE_SOURCE_DIR}/src/http/h1/session.cpp ${CMAKE_SOURCE_DIR}/src/http/h2/session.cpp
    ${CMAKE_SOURCE_DIR}/src/http/h3/server.cpp)
  foreach(file
      net/listen_address net/acme_challenges net/tls net/tls_stream net/settings net/connection_budget
      net/address_ranges net/proxy_protocol
      site/site services/form services/jwt live/drell live/frame pages/download_list
      # The settings' table, assembled from each layer's rows as the server does.
      app/settings_table app/server_settings pages/settings services/settings acme/settings upload/settings
      live/settings net/client_key net/quic_ids net/quic_certificates net/udp_listener)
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
