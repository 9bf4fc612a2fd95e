/* The lab service's answer to a status request (zv_lab_status): its state
   as data, never as display text. The payload is a record (codec.h) of
   texts: ZV_STATUS_HEAD of the service, then ZV_STATUS_ROUTER of each
   router it has met, each in the order of its enum. A number is written
   in decimal; a text that does not apply is empty. */
#ifndef ZV_LAB_STATUS_H
#define ZV_LAB_STATUS_H

enum zv_status_head {
    zv_status_pid,
    zv_status_uptime, /* seconds */
    ZV_STATUS_HEAD
};

enum zv_status_router {
    zv_status_id,
    zv_status_kind,     /* as the store keeps it: simulated, ssh, replay */
    zv_status_state,    /* up, starting, stopped, rebooting, down; connected, connecting, no session; replay */
    zv_status_how,      /* a router without a session: refused (no session could be made), lost or closed */
    zv_status_reason,   /* why it is down, or has no session */
    zv_status_left,     /* the seconds a reboot has left */
    zv_status_sessions, /* a real router's sessions */
    zv_status_where,    /* a real router's address and port */
    zv_status_file,     /* a replayed router's recording; empty while none has been read */
    zv_status_answered, /* the requests a replayed router answered */
    zv_status_missed,   /* and those its recording had no answer for */
    ZV_STATUS_ROUTER
};

#endif
