# Warnings are errors on our own code only; third-party headers come in as
# system includes and stay quiet.
add_library(brellix_warnings INTERFACE)
target_compile_options(brellix_warnings INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reads the deallocation of Asio's recycled coroutine frames (taken
  # through aligned_alloc, given back by the frame's own sized delete) as a
  # mismatch once it inlines one coroutine's frame into another; the report is
  # false. The test toolchain.coroutine_frame_delete shows it still happens.
  target_compile_options(brellix_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(BRELLIX_SANITIZE)
  # GCC 12's flow analysis under AddressSanitizer reports uninitialised reads
  # inside the standard library (std::regex, std::string) that are not there.
  target_compile_options(brellix_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(BRELLIX_UNITY_SERVER AND NOT BRELLIX_SANITIZE AND NOT BRELLIX_TSAN)
  # With several sources to a unit GCC 12 inlines across them and reports
  # uninitialised reads inside moved std::variant and std::expected values
  # that are not there; they stay warnings here, not errors.
  target_compile_options(brellix_warnings INTERFACE -Wno-error=maybe-uninitialized)
endif()
if(BRELLIX_TSAN)
  # ThreadSanitizer does not model standalone fences; GCC says so for each one.
  target_compile_options(brellix_warnings INTERFACE -Wno-tsan)
  # Optimising, GCC 12 reports the same false uninitialised reads (a moved
  # std::vector inside std::expected) as under AddressSanitizer.
  target_compile_options(brellix_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
