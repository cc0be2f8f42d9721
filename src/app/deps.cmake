# Libraries the application core links: the framework it registers with, the event log,
# the platform layer, and the subsystem tables its shared state holds.
target_link_libraries(velmora_app PUBLIC
  velmora_framework velmora_log velmora_platform velmora_ssh velmora_secrets)
