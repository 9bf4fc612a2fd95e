/* Client of the lab's router-connection service. */
#ifndef ZV_CSPIPE_H
#define ZV_CSPIPE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum client_request {
    remote_process = 0,
    remote_change_address,
    remote_change_port,
    remote_change_user,
    remote_change_pass,
    remote_change_protocol,
    remote_default_conf,
    remote_reconnect,
    remote_close_conn,
    remote_status_address,
    remote_status_port,
    remote_status_user,
    remote_status_pass,
    remote_status_protocol,
    remote_response_ok,
    remote_response_error
} client_request;

/* Fills answer with a terminated text. Negative: the router gave no answer;
   0: success; positive: the router answered and the request failed (for
   remote_process, the command's exit status). */
int pipe_request(int router, client_request request, const char* parameter, char* answer);

#ifdef __cplusplus
}
#endif

#endif
