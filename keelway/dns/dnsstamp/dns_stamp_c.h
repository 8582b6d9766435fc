/* A C interface over DNS stamps: a record of plain C storage read from and written
 * back to stamp texts. Every pointer in a record and every returned text is owned by
 * the caller (free them with dns_stamp_record_free and dns_text_free). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t* data; /* malloc'ed */
    uint32_t len;
} DnsStampBytes;

typedef struct {
    uint32_t proto;      /* the stamp's protocol identifier */
    char* server_addr;   /* NULL when empty */
    char* provider_name; /* NULL when empty */
    char* path;          /* NULL when empty */
    uint8_t* server_pk;  /* malloc'ed, NULL when empty */
    uint32_t server_pk_len;
    DnsStampBytes* hashes; /* malloc'ed array, NULL when there are none */
    uint32_t hashes_count;
    uint64_t* properties; /* NULL when the stamp has no properties word */
} DnsStampRecord;

/* Reads a stamp text or upstream URL. On failure returns NULL and, when error is not
 * NULL, stores there the error's full text (free it with dns_text_free). */
DnsStampRecord* dns_stamp_from_text(const char* text, char** error);
void dns_stamp_record_free(DnsStampRecord* record);
/* The "sdns://" text (or the readable URL of a record without properties); NULL when empty. */
char* dns_stamp_to_text(const DnsStampRecord* record);
/* The readable URL, a DNSCrypt stamp as its "sdns://" text; NULL when empty. */
char* dns_stamp_to_url(const DnsStampRecord* record);
/* The readable URL, a DNSCrypt stamp as "dnscrypt://<provider name>"; NULL when empty. */
char* dns_stamp_to_pretty_url(const DnsStampRecord* record);
void dns_text_free(char* text);

#ifdef __cplusplus
}
#endif
