// The key constants that clients and the daemon share. Each string is the constant's own name,
// so a key reads the same in code, on the bus and in busctl.
#pragma once

#define GV_CLIENT_KEY(name) inline constexpr const char *name = #name

// Client information (connectWithClientInfo:).
GV_CLIENT_KEY(GVProcessNameKey);
GV_CLIENT_KEY(GVProcessIdentifierKey);

// Range-enable options.
GV_CLIENT_KEY(GVDebugConfigArgRFChannel);
GV_CLIENT_KEY(GVP2PArgsRangingRole);
GV_CLIENT_KEY(GVP2PArgsRangingInterval);
GV_CLIENT_KEY(GVP2PArgsTxAntennaMask);
GV_CLIENT_KEY(GVP2PArgsRxAntennaMask);
GV_CLIENT_KEY(GVP2PArgsRxSyncSearchAntennaMask);
GV_CLIENT_KEY(GVDebugConfigArgTxAntennaMask2);
GV_CLIENT_KEY(GVDebugConfigArgRxAntennaMask2);
GV_CLIENT_KEY(GVDebugConfigArgRxSyncSearchAntennaMask2);
GV_CLIENT_KEY(GVDebugConfigArgSOIRSSIThreshold2);
GV_CLIENT_KEY(GVP2PArgsTxPreamble);
GV_CLIENT_KEY(GVP2PArgsRxPreamble);
GV_CLIENT_KEY(GVP2PArgsTxPacketType);
GV_CLIENT_KEY(GVP2PArgsRxPacketType);
GV_CLIENT_KEY(GVP2PArgsLumoDebugFlags);
GV_CLIENT_KEY(GVP2PArgsDualRangingMode);
GV_CLIENT_KEY(GVDebugConfigArgNAccessSlotsMin);
GV_CLIENT_KEY(GVDebugConfigArgNAccessSlotsMax);
GV_CLIENT_KEY(GVDebugConfigArgRangingIntervalMin);
GV_CLIENT_KEY(GVDebugConfigArgRangingIntervalMax);
GV_CLIENT_KEY(GVDebugConfigArgRxMiniSlotSize);
GV_CLIENT_KEY(GVDebugConfigArgTxMiniSlotSize);

// Request options read by the services themselves.
GV_CLIENT_KEY(GVDebugConfigArgSolutionVariant);
GV_CLIENT_KEY(GVDebugConfigMultiSessionDevIndex);

// Debug settings the diagnostics service stores.
GV_CLIENT_KEY(GVDebugConfigArgMcc);
GV_CLIENT_KEY(GVDebugConfigArgIsoCountry);
GV_CLIENT_KEY(GVDebugConfigArgAccessoryState);
GV_CLIENT_KEY(GVDebugConfigArgDebugLevel);

#undef GV_CLIENT_KEY

// Service names; each is also the service's bus name and server interface.
inline constexpr const char *GVRangingServiceName = "com.quenta.ostrand.rqm.ranging";
inline constexpr const char *GVBeaconRangingServiceName = "com.quenta.ostrand.rqm.beacon";
inline constexpr const char *GVAidedRangingServiceName = "com.quenta.ostrand.rqm.aided";
inline constexpr const char *GVCompanionRangingServiceName = "com.quenta.ostrand.rqm.companion";
inline constexpr const char *GVDiagnosticsServiceName = "com.quenta.ostrand.rqm.diagnostics";
// The interfaces a client exports for the daemon's callbacks.
inline constexpr const char *GVRangingClientInterfaceName = "com.quenta.ostrand.rqm.RangingClient";
inline constexpr const char *GVAidedRangingClientInterfaceName = "com.quenta.ostrand.rqm.AidedRangingClient";
