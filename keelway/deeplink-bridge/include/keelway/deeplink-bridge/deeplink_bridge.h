/* Flat functions between an endpoint's TOML text and a kw:// deep link. Every
 * returned string and error belongs to the caller, who releases it only with
 * deeplink_free_string or deeplink_free_error. No state is shared: the functions
 * may run on several threads at once. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FfiError FfiError;

/* The link for the TOML text of an "[endpoint]" document, or NULL. On failure
 * *error (when error is not NULL) receives a new error; on success it is untouched. */
char* deeplink_from_endpoint_toml(const char* endpoint_toml, FfiError** error);
/* The TOML text of an "[endpoint]" document for a link, or NULL; errors as above. */
char* deeplink_to_endpoint_toml(const char* uri, FfiError** error);
/* The error's message, owned by the error. */
const char* deeplink_error_message(const FfiError* error);
/* Both accept NULL. */
void deeplink_free_error(FfiError* error);
void deeplink_free_string(char* string);

#ifdef __cplusplus
}
#endif
