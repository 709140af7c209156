# SPDX-License-Identifier: MIT
# Settings that every test folder shares.

# Upper bounds on elapsed time mean something only in the plain build: under
# the sanitizers the code runs many times slower. Tests that hold such bounds
# are labelled "timing" and run one at a time there; in the sanitizer builds
# they are compiled without the bounds and check only the behaviour.
if(OS350_SANITIZE)
  set(OS350_TIMING_LIMITS OFF)
else()
  set(OS350_TIMING_LIMITS ON)
endif()

# Marks `target`'s tests `tests...` as timing-bound (see above).
function(os350_timing_tests target)
  if(OS350_TIMING_LIMITS)
    target_compile_definitions(${target} PRIVATE OS350_TIMING_LIMITS)
    set_tests_properties(${ARGN} PROPERTIES RUN_SERIAL TRUE)
  endif()
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS timing)
endfunction()

# Called at the end of a test folder: a test that crashes ends at once with
# its signal, instead of Qt Test's stack dump, which with a debugger on the
# machine waits for it and then for ctest's timeout.
function(os350_test_defaults)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT QTEST_DISABLE_STACK_DUMP=1)
  endif()
endfunction()
