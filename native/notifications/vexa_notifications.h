/* libvexa_notifications: attention notifications for the vexa desktop app.
 *
 * Texts are NUL-terminated UTF-8 (ill-formed sequences read as U+FFFD).
 * Every function may be called from any thread and returns a signed 32-bit
 * code; the waiting ones wait on the calling thread. */
#ifndef VEXA_NOTIFICATIONS_H
#define VEXA_NOTIFICATIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the route JSON of a clicked notification; the text is valid only
 * for the length of the call. */
typedef void (*vexa_notifications_route_callback)(const char* route);

/* Stores the callback (replacing an earlier one; NULL stores none) and starts
 * listening for clicks. Always 1. */
int32_t vexa_notifications_initialize(vexa_notifications_route_callback callback);

/* 1 when the host application is active, else 0. */
int32_t vexa_notifications_is_active(void);

/* 2 granted with alerts, 4 granted without alerts, 1 denied, 0 not yet
 * asked, -1 any other state, an error or no answer within 10 seconds. */
int32_t vexa_notifications_status(void);

/* Asks for permission to show alerts: 1 refused, -1 error or no answer
 * within 60 seconds, after a grant what vexa_notifications_status answers. */
int32_t vexa_notifications_request(void);

/* Posts an attention notification at once: 1 posted, -1 invalid argument or
 * refused, -2 no answer within 10 seconds, -3 permission is not granted with
 * alerts. */
int32_t vexa_notifications_send(const char* identifier, const char* title, const char* body,
                                const char* route);

/* Withdraws the workspace's attention notifications that the request's keep
 * list does not name: 1 accepted (the removal goes on afterwards), -1
 * invalid request. */
int32_t vexa_notifications_remove(const char* request);

#ifdef __cplusplus
}
#endif

#endif
