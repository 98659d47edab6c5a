#pragma once
// The daemon's run-time settings that are not passed as start options: where TLS finds its
// trust anchors, which port the OpenAPI serves TLS on, and which public host the
// reachability probe pings. Each has a default, may come from the environment at first
// use, and may be replaced by a setter (tests point them at the namespace's names).
//
//   TEV_OPENAPI_TLS_PORT  OpenAPI TLS port (default 443)
//   TEV_PUSH_TLS_PORT     push service TLS port (default 443): the push calls carry the
//                         user's token, so they go over TLS, never on the plain push port
//   TEV_CA_FILE           PEM file of trusted CAs; empty means the system trust store
//   TEV_PROBE_HOST        host the reachability probe pings (default "www.baidu.com")
//   TEV_LOCAL_DEVICE_MAX  most modules the local device table holds (default 2048, room
//                         for a large home or office); announcements of more are dropped
//   TEV_SITE_PORT         plain HTTP port of the default product site (default 80); it
//                         goes with TEV_SITE_DOMAIN into the default cloud-service settings
//   TEV_M2M_CONNECT_MAX   most cloud MQTT connect workers running at once (default 16);
//                         further records wait their turn
#include <string>

int TevDaemonSettingsGetOpenAPITLSPort(void);
void TevDaemonSettingsSetOpenAPITLSPort(int port);
int TevDaemonSettingsGetPushTLSPort(void);
void TevDaemonSettingsSetPushTLSPort(int port);
std::string TevDaemonSettingsGetCAFile(void);
void TevDaemonSettingsSetCAFile(const std::string& path);
std::string TevDaemonSettingsGetProbeHost(void);
void TevDaemonSettingsSetProbeHost(const std::string& host);
int TevDaemonSettingsGetLocalDeviceMax(void);
void TevDaemonSettingsSetLocalDeviceMax(int count);
int TevDaemonSettingsGetSitePort(void);
void TevDaemonSettingsSetSitePort(int port);
int TevDaemonSettingsGetM2MConnectMax(void);
void TevDaemonSettingsSetM2MConnectMax(int count);
// Forgets setter values and reads the environment again.
void TevDaemonSettingsReload(void);
