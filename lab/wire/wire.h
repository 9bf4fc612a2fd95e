/* The lab service's wire protocol, shared by the service (zvlabd) and its
   clients: the stand-in libraries, zvlab and zvweb.

   One request per connection, over the Unix socket
   $ZV_LAB_DIR/service/socket. The client sends a request header and its
   text; the service answers with a reply header and its payload, then
   closes. A client holds the connection open for the whole request: when
   it goes away, the service ends what the request started.

   Texts are byte strings with a length; ZV_WIRE_NULL as a length stands
   for a null text. A record (the reply to sim and interface) is `count`
   texts in a row, each a uint32_t length and its bytes. All numbers are
   in the host's byte order: both ends run on one host. */
#ifndef ZV_LAB_WIRE_H
#define ZV_LAB_WIRE_H

#include <stdint.h>

#define ZV_WIRE_VERSION 1u
#define ZV_WIRE_NULL 0xffffffffu
/* A reply's result is pipe_request's: 0 done; positive, the service or the
   router answered but did not do it (a command's own exit status, or a
   refusal concerning a router the lab has: a value too long, a request
   this router cannot take; or no such record, whose callers know only
   null, whatever the router), with the answer or the refusal's text;
   negative, no answer came from the router (the lab has no router of
   that id, or it is down, unreachable, past its time limit, or the store
   could not be read), with why. A refusal's result is this one. */
#define ZV_WIRE_REFUSED 1
/* The longest text a request carries, and the longest payload a reply does. */
#define ZV_WIRE_MAX_TEXT (64u * 1024u)
#define ZV_WIRE_MAX_PAYLOAD (64u * 1024u)

/* The default lab, when $ZV_LAB_DIR names none, where Debian keeps such
   things: its state in ZV_DEFAULT_LAB_DIR, its settings and its request
   log apart from it. A lab made before in ZV_OLD_LAB_DIR stays the default
   while the new place holds none (default_lab.h). */
#define ZV_DEFAULT_LAB_DIR "/var/lib/zarvel"
#define ZV_DEFAULT_LAB_CONFIG "/etc/zarvel/lab.conf"
#define ZV_DEFAULT_LAB_LOGS "/var/log/zarvel"
#define ZV_OLD_LAB_DIR "/var/zarvel/lab"
/* Where the service lives, below the lab directory. */
#define ZV_SERVICE_DIR "service"
#define ZV_SERVICE_SOCKET "service/socket"
/* Held by the running service for as long as it runs. */
#define ZV_SERVICE_LOCK "service/lock"
/* Held by a client while it starts the service, so only one starts. */
#define ZV_SERVICE_START_LOCK "service/start.lock"
#define ZV_SERVICE_LOG "service/log"

enum zv_wire_op {
    zv_op_pipe = 1,      /* pipe_request: code is the client_request */
    zv_op_sim = 2,       /* database_sel_sim: key is the position */
    zv_op_interface = 3, /* database_sel_interface: key is the type */
    zv_op_product = 4,   /* database_sel_product */
    zv_op_lab = 5,       /* the lab command: code is a zv_lab_command */
    zv_op_shell = 6      /* an interactive shell on a simulated router: the caller's standard input, output and
                            errors go along with the request (SCM_RIGHTS), the text is its TERM */
};

enum zv_lab_command {
    zv_lab_status = 1,   /* the service's state, as data (status.h) */
    zv_lab_shutdown = 2, /* stop every router and end the service */
    zv_lab_start = 3,    /* start a router */
    zv_lab_stop = 4,     /* stop a router: every process of it ends */
    zv_lab_reboot = 5,   /* stop it, refuse its requests for key seconds (-1: the lab's setting), start it */
    zv_lab_forget = 6,   /* stop it and forget it: the router is being removed */
    zv_lab_accept_key = 7, /* a real router: forget its known host key, record the one it shows now */
    zv_lab_web_start = 8,  /* start the router's web interface, and keep it running until web_stop */
    zv_lab_web_stop = 9,   /* stop it */
    zv_lab_net_host = 10,   /* the control host, started if it does not run: its pid */
    zv_lab_net_refresh = 11, /* a running router's interfaces made again from its records and mobile state */
    zv_lab_status_read = 12, /* a status category of a router (the text), as its own status program shows it */
    zv_lab_record_start = 13, /* write the router's requests and answers to the file the text names (absolute) */
    zv_lab_record_stop = 14   /* stop that */
};

struct zv_wire_request {
    uint32_t version;
    uint32_t op;
    int32_t router;
    int32_t code;
    int32_t key;
    uint32_t length; /* of the text that follows, or ZV_WIRE_NULL */
};

struct zv_wire_reply {
    uint32_t version;
    int32_t result;  /* as pipe_request's (see ZV_WIRE_REFUSED); for records 0 when found */
    uint32_t count;  /* texts in a record; 0 for a plain answer */
    uint32_t length; /* of the payload that follows */
};

#endif
