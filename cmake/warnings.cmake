# Warnings are errors on our own code only; third-party headers come in as
# system includes and stay quiet.
add_library(brellix_warnings INTERFACE)
target_compile_options(brellix_warnings INTERFACE -Wall -Wextra -Werror)
