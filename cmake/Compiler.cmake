# Language level, warnings and sanitizers, for every target of the project.

set(TORVIK_SANITIZE "" CACHE STRING "Value for -fsanitize=, such as address,undefined")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_definitions(OPENSSL_API_COMPAT=0x10101000L)
add_compile_options(
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wformat-security -Wcast-qual -Wundef
    "$<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast;-Wnon-virtual-dtor;-Woverloaded-virtual>"
    -fstack-protector-strong
    # Trace records name their source file; the builder's folders are none of their business.
    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
    # A single unique symbol would keep the module in memory after dlclose.
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)

if(TORVIK_SANITIZE)
    add_compile_options(-fsanitize=${TORVIK_SANITIZE} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=${TORVIK_SANITIZE})
elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
