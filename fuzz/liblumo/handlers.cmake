# One target per decoder of chip responses and events, all built from handlers_fuzzer.cpp.
set(LUMO_HANDLER_FUZZERS
  lumo_hello lumo_config lumo_power_stats lumo_range_result lumo_range_debug
  lumo_cir lumo_superframe lumo_coex lumo_log_buffer)
set(decoder 1)
foreach(name IN LISTS LUMO_HANDLER_FUZZERS)
  ostrand_add_fuzzer(${name} SOURCES handlers_fuzzer.cpp LIBS ostrand::liblumo)
  target_compile_definitions(fuzz_${name} PRIVATE LUMO_DECODER=${decoder})
  math(EXPR decoder "${decoder} + 1")
endforeach()
