// libnats (the NATS C client), opened at run time the first time a NATS sink
// is built.
//
// As with libcurl, the agent is not linked against it: an agent in any other
// output mode never loads the client or its closure. The NATS sink calls it
// only through the table LoadNATS returns; the table is safe from any thread.
#pragma once

#include <nats/nats.h>

#include "base/result.h"

namespace output {

struct NATSAPI {
  decltype(&natsOptions_Create) Options_Create = nullptr;
  decltype(&natsOptions_Destroy) Options_Destroy = nullptr;
  decltype(&natsOptions_SetServers) Options_SetServers = nullptr;
  decltype(&natsOptions_SetName) Options_SetName = nullptr;
  decltype(&natsOptions_SetToken) Options_SetToken = nullptr;
  decltype(&natsOptions_SetTokenHandler) Options_SetTokenHandler = nullptr;
  decltype(&natsOptions_LoadCertificatesChain) Options_LoadCertificatesChain = nullptr;
  decltype(&natsOptions_SetUserCredentialsFromFiles) Options_SetUserCredentialsFromFiles = nullptr;
  decltype(&natsOptions_SetSecure) Options_SetSecure = nullptr;
  decltype(&natsOptions_LoadCATrustedCertificates) Options_LoadCATrustedCertificates = nullptr;
  decltype(&natsOptions_SkipServerVerification) Options_SkipServerVerification = nullptr;
  decltype(&natsOptions_SetTimeout) Options_SetTimeout = nullptr;
  decltype(&natsOptions_SetMaxReconnect) Options_SetMaxReconnect = nullptr;
  decltype(&natsOptions_SetReconnectWait) Options_SetReconnectWait = nullptr;
  decltype(&natsOptions_SetReconnectBufSize) Options_SetReconnectBufSize = nullptr;
  decltype(&natsOptions_SetDisconnectedCB) Options_SetDisconnectedCB = nullptr;
  decltype(&natsOptions_SetReconnectedCB) Options_SetReconnectedCB = nullptr;
  decltype(&natsOptions_SetNoRandomize) Options_SetNoRandomize = nullptr;
  decltype(&natsConnection_Connect) Connection_Connect = nullptr;
  decltype(&natsConnection_Destroy) Connection_Destroy = nullptr;
  decltype(&natsConnection_JetStream) Connection_JetStream = nullptr;
  decltype(&natsConnection_Status) Connection_Status = nullptr;
  decltype(&natsConnection_GetConnectedUrl) Connection_GetConnectedUrl = nullptr;
  decltype(&jsCtx_Destroy) Ctx_Destroy = nullptr;
  decltype(&jsOptions_Init) Options_Init = nullptr;
  decltype(&jsPubOptions_Init) PubOptions_Init = nullptr;
  decltype(&js_GetStreamInfo) GetStreamInfo = nullptr;
  decltype(&jsStreamInfo_Destroy) StreamInfo_Destroy = nullptr;
  decltype(&js_PublishMsgAsync) PublishMsgAsync = nullptr;
  decltype(&js_PublishAsyncComplete) PublishAsyncComplete = nullptr;
  decltype(&js_PublishAsyncGetPendingList) PublishAsyncGetPendingList = nullptr;
  decltype(&natsMsgList_Destroy) MsgList_Destroy = nullptr;
  decltype(&natsMsg_Create) Msg_Create = nullptr;
  decltype(&natsMsg_Destroy) Msg_Destroy = nullptr;
  decltype(&natsMsgHeader_Set) MsgHeader_Set = nullptr;
  decltype(&natsStatus_GetText) Status_GetText = nullptr;
  decltype(&nats_GetLastError) GetLastError = nullptr;
  decltype(&nats_CloseAndWait) CloseAndWait = nullptr;
};

// Opens libnats.so.3.4 and looks up every function of NATSAPI, once per
// process; the library then stays loaded for good. Safe from any thread. A
// failure is the dynamic loader's own message, naming the library, and the
// next call tries again.
[[nodiscard]] base::Result<const NATSAPI*> LoadNATS();

}  // namespace output
