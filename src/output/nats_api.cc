// Opens libnats at run time and fills the table of the functions the NATS
// sink calls.
#include "output/nats_api.h"

#include "base/dynlib.h"

namespace output {
namespace {

bool FillNATS(void* l, NATSAPI& t) {
  return base::LoadSymbol(l, "natsOptions_Create", t.Options_Create) &&
      base::LoadSymbol(l, "natsOptions_Destroy", t.Options_Destroy) &&
      base::LoadSymbol(l, "natsOptions_SetServers", t.Options_SetServers) &&
      base::LoadSymbol(l, "natsOptions_SetName", t.Options_SetName) &&
      base::LoadSymbol(l, "natsOptions_SetToken", t.Options_SetToken) &&
      base::LoadSymbol(l, "natsOptions_SetTokenHandler", t.Options_SetTokenHandler) &&
      base::LoadSymbol(l, "natsOptions_LoadCertificatesChain", t.Options_LoadCertificatesChain) &&
      base::LoadSymbol(l, "natsOptions_SetUserCredentialsFromFiles", t.Options_SetUserCredentialsFromFiles) &&
      base::LoadSymbol(l, "natsOptions_SetSecure", t.Options_SetSecure) &&
      base::LoadSymbol(l, "natsOptions_LoadCATrustedCertificates", t.Options_LoadCATrustedCertificates) &&
      base::LoadSymbol(l, "natsOptions_SkipServerVerification", t.Options_SkipServerVerification) &&
      base::LoadSymbol(l, "natsOptions_SetTimeout", t.Options_SetTimeout) &&
      base::LoadSymbol(l, "natsOptions_SetMaxReconnect", t.Options_SetMaxReconnect) &&
      base::LoadSymbol(l, "natsOptions_SetReconnectWait", t.Options_SetReconnectWait) &&
      base::LoadSymbol(l, "natsOptions_SetReconnectBufSize", t.Options_SetReconnectBufSize) &&
      base::LoadSymbol(l, "natsOptions_SetDisconnectedCB", t.Options_SetDisconnectedCB) &&
      base::LoadSymbol(l, "natsOptions_SetReconnectedCB", t.Options_SetReconnectedCB) &&
      base::LoadSymbol(l, "natsOptions_SetNoRandomize", t.Options_SetNoRandomize) &&
      base::LoadSymbol(l, "natsConnection_Connect", t.Connection_Connect) &&
      base::LoadSymbol(l, "natsConnection_Destroy", t.Connection_Destroy) &&
      base::LoadSymbol(l, "natsConnection_JetStream", t.Connection_JetStream) &&
      base::LoadSymbol(l, "natsConnection_Status", t.Connection_Status) &&
      base::LoadSymbol(l, "natsConnection_GetConnectedUrl", t.Connection_GetConnectedUrl) &&
      base::LoadSymbol(l, "jsCtx_Destroy", t.Ctx_Destroy) &&
      base::LoadSymbol(l, "jsOptions_Init", t.Options_Init) &&
      base::LoadSymbol(l, "jsPubOptions_Init", t.PubOptions_Init) &&
      base::LoadSymbol(l, "js_GetStreamInfo", t.GetStreamInfo) &&
      base::LoadSymbol(l, "jsStreamInfo_Destroy", t.StreamInfo_Destroy) &&
      base::LoadSymbol(l, "js_PublishMsgAsync", t.PublishMsgAsync) &&
      base::LoadSymbol(l, "js_PublishAsyncComplete", t.PublishAsyncComplete) &&
      base::LoadSymbol(l, "js_PublishAsyncGetPendingList", t.PublishAsyncGetPendingList) &&
      base::LoadSymbol(l, "natsMsgList_Destroy", t.MsgList_Destroy) &&
      base::LoadSymbol(l, "natsMsg_Create", t.Msg_Create) &&
      base::LoadSymbol(l, "natsMsg_Destroy", t.Msg_Destroy) &&
      base::LoadSymbol(l, "natsMsgHeader_Set", t.MsgHeader_Set) &&
      base::LoadSymbol(l, "natsStatus_GetText", t.Status_GetText) &&
      base::LoadSymbol(l, "nats_GetLastError", t.GetLastError) &&
      base::LoadSymbol(l, "nats_CloseAndWait", t.CloseAndWait);
}

base::LibraryTable<NATSAPI> natsLib("libnats.so.3.4", &FillNATS);

}  // namespace

base::Result<const NATSAPI*> LoadNATS() { return natsLib.Load(); }

}  // namespace output
