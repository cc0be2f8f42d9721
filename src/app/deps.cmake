# Libraries the application core links: the framework it registers with, the event log,
# the platform layer, the subsystem tables its shared state holds, and the libraries whose
# command bodies the dispatcher runs.
target_link_libraries(velmora_app PUBLIC
  velmora_framework velmora_log velmora_platform velmora_ssh velmora_secrets
  velmora_store velmora_feedback velmora_keys velmora_sftp velmora_paste velmora_edit
  $<TARGET_NAME_IF_EXISTS:velmora_tunnel> $<TARGET_NAME_IF_EXISTS:velmora_voice>)
