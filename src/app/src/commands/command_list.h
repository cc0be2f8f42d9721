#pragma once
// Every command of the program, declared once. From this list come the dispatcher's table
// (name, where the body runs), the body declarations and each command's typed arguments:
// the struct `<name>_args` with one member per argument, decoded from the page's JSON in the
// listed order before the body runs (the first argument that does not decode answers the
// call). A test checks that ui/api.js calls exactly these commands with exactly these keys.
//
// VELMORA_COMMANDS(COMMAND, ARG) expands COMMAND(name, runs, args) once per command, where
// `runs` is sync (on the UI thread) or task (on the runtime) and `args` is a sequence of
// ARG(type, member, "key"). The types are those of args.h; an empty key stands for the raw
// request body (with its headers) instead of a JSON object.
//
// Bodies are grouped by subsystem, one file each (named in the comments).

// clang-format off
#define VELMORA_COMMANDS(COMMAND, ARG)                                                         \
    /* store_commands.cpp */                                                                   \
    COMMAND(store_load, sync, )                                                                \
    COMMAND(store_save, sync, ARG(StoreFile, store, "store"))                                  \
    COMMAND(store_reset, sync, )                                                               \
    /* log_commands.cpp */                                                                     \
    COMMAND(log_event, sync, ARG(Text, cat, "cat") ARG(Text, ev, "ev") ARG(OptU32, tab, "tab") \
                             ARG(OptU32, conn, "conn") ARG(Json, data, "data"))                \
    COMMAND(log_preview, sync, )                                                               \
    /* feedback_commands.cpp */                                                                \
    COMMAND(feedback_send, task, ARG(Text, message, "message") ARG(Text, contact, "contact")  \
                                 ARG(bool, include_logs, "includeLogs"))                       \
    /* shell_open_commands.cpp */                                                              \
    COMMAND(open_link, sync, ARG(Text, url, "url"))                                            \
    COMMAND(open_licenses, sync, )                                                             \
    COMMAND(open_data_dir, sync, )                                                             \
    /* local_file_commands.cpp */                                                              \
    COMMAND(download_target, sync, ARG(Path, dir, "dir") ARG(Text, name, "name"))              \
    /* keys_commands.cpp (secrets, keys, known hosts, host import) */                          \
    COMMAND(secret_saved, task, ARG(Host, host, "host"))                                       \
    COMMAND(secret_forget, task, ARG(Host, host, "host") ARG(Hosts, keep, "keep"))             \
    /* ssh_commands.cpp */                                                                     \
    COMMAND(ssh_connect, task, ARG(Host, host, "host") ARG(OptText, secret, "secret")          \
                               ARG(bool, remember, "remember") ARG(OptText, trust, "trust")    \
                               ARG(U32, cols, "cols") ARG(U32, rows, "rows")                   \
                               ARG(OptU32, tab_key, "tabKey") ARG(ChannelPtr, on_data, "onData")) \
    /* keys_commands.cpp */                                                                    \
    COMMAND(known_hosts_list, sync, )                                                          \
    COMMAND(known_host_remove, sync, ARG(Text, address, "address") ARG(U16, port, "port"))     \
    /* ssh_commands.cpp */                                                                     \
    COMMAND(ssh_write, task, ARG(U32, id, "id") ARG(Text, data, "data"))                       \
    COMMAND(ssh_resize, task, ARG(U32, id, "id") ARG(U32, cols, "cols") ARG(U32, rows, "rows")) \
    COMMAND(ssh_disconnect, task, ARG(U32, id, "id"))                                          \
    COMMAND(ssh_ping, task, ARG(U32, id, "id"))                                                \
    COMMAND(ssh_ack, sync, ARG(U32, id, "id") ARG(U64, bytes, "bytes"))                        \
    /* keys_commands.cpp */                                                                    \
    COMMAND(keys_list, sync, ARG(Hosts, hosts, "hosts"))                                       \
    COMMAND(key_public, sync, ARG(Path, path, "path"))                                         \
    COMMAND(key_generate, sync, ARG(Text, name, "name") ARG(OptText, passphrase, "passphrase")) \
    COMMAND(key_delete, sync, ARG(Path, path, "path"))                                         \
    COMMAND(hosts_import, sync, ARG(Texts, existing, "existing"))                              \
    /* tunnel_commands.cpp */                                                                  \
    COMMAND(tunnel_start, task, ARG(U32, id, "id") ARG(Text, kind, "kind")                     \
                                ARG(U16, listen_port, "listenPort")                            \
                                ARG(Text, target_host, "targetHost")                           \
                                ARG(U16, target_port, "targetPort"))                           \
    COMMAND(tunnel_stop, task, ARG(U32, id, "id") ARG(U32, tid, "tid"))                        \
    /* sftp_commands.cpp */                                                                    \
    COMMAND(sftp_list, task, ARG(U32, id, "id") ARG(OptText, path, "path"))                    \
    COMMAND(sftp_rename, task, ARG(U32, id, "id") ARG(Text, from, "from") ARG(Text, to, "to")) \
    COMMAND(sftp_mkdir, task, ARG(U32, id, "id") ARG(Text, path, "path"))                      \
    COMMAND(sftp_delete, task, ARG(U32, id, "id") ARG(Text, path, "path")                      \
                               ARG(bool, is_dir, "isDir") ARG(OptBool, is_symlink, "isSymlink")) \
    COMMAND(sftp_chmod, task, ARG(U32, id, "id") ARG(Text, path, "path") ARG(U32, mode, "mode") \
                              ARG(bool, recursive, "recursive"))                               \
    COMMAND(sftp_upload, task, ARG(U32, id, "id") ARG(U32, transfer, "transfer")               \
                               ARG(Path, local, "local") ARG(Text, remote, "remote")           \
                               ARG(ChannelPtr, on_progress, "onProgress"))                     \
    COMMAND(sftp_download, task, ARG(U32, id, "id") ARG(U32, transfer, "transfer")             \
                                 ARG(Text, remote, "remote") ARG(Path, local, "local")         \
                                 ARG(ChannelPtr, on_progress, "onProgress"))                   \
    /* edit_paste_commands.cpp */                                                              \
    COMMAND(edit_open, task, ARG(U32, id, "id") ARG(U32, tab_key, "tabKey")                    \
                             ARG(Text, remote, "remote") ARG(U32, transfer, "transfer")        \
                             ARG(ChannelPtr, on_progress, "onProgress")                        \
                             ARG(ChannelPtr, on_event, "onEvent"))                             \
    /* local_file_commands.cpp */                                                              \
    COMMAND(edit_close, sync, ARG(U32, tab, "tabKey"))                                         \
    /* edit_paste_commands.cpp */                                                              \
    COMMAND(paste_file, task, ARG(U32, id, "id") ARG(U32, transfer, "transfer")                \
                              ARG(Path, local, "local") ARG(Text, dir, "dir")                  \
                              ARG(ChannelPtr, on_progress, "onProgress"))                      \
    COMMAND(paste_image, task, ARG(U32, id, "id") ARG(U32, transfer, "transfer")               \
                               ARG(Text, dir, "dir") ARG(Text, name, "name")                   \
                               ARG(ChannelPtr, on_progress, "onProgress"))                     \
    COMMAND(clipboard_files, task, )                                                           \
    /* local_file_commands.cpp */                                                              \
    COMMAND(transfer_cancel, sync, ARG(U32, transfer, "transfer"))                             \
    /* voice_commands.cpp */                                                                   \
    COMMAND(voice_models, sync, )                                                              \
    COMMAND(voice_gpu, task, )                                                                 \
    COMMAND(voice_download, task, ARG(Text, id, "id"))                                         \
    COMMAND(voice_cancel, sync, ARG(Text, id, "id"))                                           \
    COMMAND(voice_delete, sync, ARG(Text, id, "id"))                                           \
    COMMAND(voice_preload, task, ARG(Text, id, "id"))                                          \
    COMMAND(voice_transcribe, task, ARG(VoiceRequest, request, ""))
// clang-format on
