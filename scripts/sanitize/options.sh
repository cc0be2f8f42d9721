# Run-time settings of the sanitizer run (sourced by scripts/sanitize.sh). Each departure
# from the sanitizers' defaults is written here with its reason.

# AddressSanitizer (LeakSanitizer included: a leak at the end of a process is a finding).
velmora_asan_options="detect_leaks=1"

# UndefinedBehaviorSanitizer: a stack with every report (the build already stops at the
# first finding: -fno-sanitize-recover=all).
velmora_ubsan_options="print_stacktrace=1"
