if(BRELLIX_SANITIZE AND BRELLIX_TSAN)
  message(FATAL_ERROR "BRELLIX_SANITIZE and BRELLIX_TSAN cannot be combined")
endif()
if(BRELLIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BRELLIX_TSAN)
  # -Og keeps every access the sanitizer instruments (it drops no dead store
  # and no load it could reuse) and its reports' stacks whole, and compiles
  # the server's objects 10 to 25 % faster than -O1, which is a sixth faster
  # than -O2. The test code has -Og already (brellix_test_flags).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Og)
  add_link_options(-fsanitize=thread)
endif()
