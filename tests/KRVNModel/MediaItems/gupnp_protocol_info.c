/* Reads each argument with GUPnP-AV's protocolInfo parser and prints one line per
 * argument: "OK <protocol> <network> <mime type> <DLNA profile or -> <operation> <flags hex>"
 * or "FAIL <message>". */
#include <libgupnp-av/gupnp-av.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        GError *error = NULL;
        GUPnPProtocolInfo *info = gupnp_protocol_info_new_from_string(argv[i], &error);
        if (!info) {
            printf("FAIL %s\n", error ? error->message : "no message");
            if (error) g_error_free(error);
            continue;
        }
        const char *profile = gupnp_protocol_info_get_dlna_profile(info);
        printf("OK %s %s %s %s %d %x\n", gupnp_protocol_info_get_protocol(info),
               gupnp_protocol_info_get_network(info), gupnp_protocol_info_get_mime_type(info),
               profile ? profile : "-", (int)gupnp_protocol_info_get_dlna_operation(info),
               (unsigned)gupnp_protocol_info_get_dlna_flags(info));
        g_object_unref(info);
    }
    return 0;
}
