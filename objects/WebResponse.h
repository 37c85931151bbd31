// The answer to one request: status, headers, a body that always lives in a
// file, the delivery settings the engine obeys, and the state of a gateway
// run that produces the body.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/BstrString.h"
#include "common/ByteBuffer.h"
#include "rynplat/comobj.h"
#include "rynplat/win.h"
#include "rynwebserver_i.h"

struct z_stream_s;
struct CCgiRun;
struct CIsapiRun;
class CWebHeaders;
class CWebRequest;
class CWebUser;
class CrynWebServerCom;
class CISAPIExtension;

class CWebResponse : public ryn::ObjectRoot<ryn::AtomicCount>,
                     public ryn::DispatchImpl<CWebResponse, IWebResponse>,
                     public ryn::SupportErrorInfoImpl<&IID_IWebResponse> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IWebResponse, &IID_IWebResponse>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;

  // Where the body file came from. Only the response's own temporary file is
  // ever written by the response's own pages; a document that the default
  // responder named is never overwritten.
  enum class BodyOrigin { None, Temporary, Host, Document };

  CWebResponse();
  HRESULT FinalConstruct();
  ~CWebResponse();

  HRESULT STDMETHODCALLTYPE get_StatusLine(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_StatusLine(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_StatusText(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_StatusText(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_StatusCode(StatusCodes* pVal) override;
  HRESULT STDMETHODCALLTYPE put_StatusCode(StatusCodes newVal) override;
  HRESULT STDMETHODCALLTYPE get_HttpVersion(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_HttpVersion(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Headers(IWebHeaders** pVal) override;
  HRESULT STDMETHODCALLTYPE get_Filename(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Filename(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Body(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Body(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_Tag(VARIANT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Tag(VARIANT newVal) override;
  HRESULT STDMETHODCALLTYPE get_ScriptBegin(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ScriptBegin(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_ScriptEnd(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ScriptEnd(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE CGIExecute(BSTR FullPath, VARIANT ScriptName, VARIANT ScriptPath) override;
  HRESULT STDMETHODCALLTYPE get_Delivery(DeliveryEnum* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Delivery(DeliveryEnum newVal) override;
  HRESULT STDMETHODCALLTYPE Send() override;
  HRESULT STDMETHODCALLTYPE ISAPIExecute(VARIANT Extension, VARIANT ScriptName, VARIANT ScriptPath) override;
  HRESULT STDMETHODCALLTYPE Redirect(BSTR NewURL, VARIANT TempRedirect) override;
  HRESULT STDMETHODCALLTYPE get_TransferEncoding(TransferEncodingsEnum* pVal) override;
  HRESULT STDMETHODCALLTYPE put_TransferEncoding(TransferEncodingsEnum newVal) override;
  HRESULT STDMETHODCALLTYPE SendChunk(BSTR Data) override;
  HRESULT STDMETHODCALLTYPE SendHeaders() override;
  HRESULT STDMETHODCALLTYPE get_RangeStart(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_RangeStart(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_RangeEnd(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_RangeEnd(LONG newVal) override;

  // The reason phrase of the status text table for code.
  static const char* StatusTextFor(LONG code);

  // Gives the response a new empty temporary body file of its own; false
  // (nothing changed) when none can be made.
  bool CreateTempBodyFile();
  // The default responder names a document as the body: it is sent as it is
  // and never written by the response. `narrowName`, when given, is name in
  // the ANSI code page (the caller had it before name).
  HRESULT SetDocumentFilename(BSTR name, const char* narrowName = nullptr);
  // Runs length bytes through DeflateStream (set up by the caller) and
  // appends the compressed bytes to out; last ends the stream.
  void Compress(const void* data, ULONG length, CByteBuffer* out, bool last);
  // The connection's user with a reference for a caller on any thread, or
  // none when the response belongs to no connection (any more).
  ryn::ComPtr<CWebUser> AcquireUser();
  // The user lets go of the response: later calls find no connection, and
  // a body file left open for the pump is closed.
  void DetachUser();
  // Keeps fd, open on the file that Filename names, in SendFile for the
  // header step and the pump, so that a body is opened once per response.
  // Any descriptor there before is closed.
  void PrepareSendFile(int fd);
  // Closes SendFile, if open.
  void CloseSendFile();
  // The body file's name in the ANSI code page (Filename up to its first
  // NUL), taken from CompressedFilename while that still names the body.
  std::string BodyFileNameA();
  // The CGI variables of the connection's current request (gateway/Cgi.cpp):
  // a new collection with one reference, or null without a connection or a
  // server. On the connection's thread.
  CWebHeaders* BuildCGIEnvironment(BSTR scriptName, BSTR scriptPath);

  BOOL BodyIsTemp = FALSE;
  BOOL CompressedIsTemp = FALSE;
  CBstrString HttpVersion;
  CBstrString Filename;
  CBstrString StatusText;
  VARIANT Tag;
  z_stream_s* DeflateStream = nullptr;  // owned
  HANDLE GatewayStdinRead = INVALID_HANDLE_VALUE;
  HANDLE GatewayStdinWrite = INVALID_HANDLE_VALUE;
  HANDLE GatewayStdoutRead = INVALID_HANDLE_VALUE;
  HANDLE GatewayStdoutWrite = INVALID_HANDLE_VALUE;
  int SendFile = -1;
  // SendFile was opened ahead of the pump (PrepareSendFile) and still names
  // the body: a new Filename closes it, so the pump opens the file then
  // named. The pump clears it when it takes the descriptor over; from then on
  // the pump reads the file it started with to its end.
  bool SendFilePrepared = false;
  LONG SendPosition = 0;
  LONG RangeStart = 0;
  LONG RangeEnd = -1;
  DWORD ReadClientOffset = 0;
  CByteBuffer ScriptBegin;
  CByteBuffer ScriptEnd;
  CByteBuffer ScriptText;
  CByteBuffer CompressedFilename;  // NUL-terminated narrow name of the file to send
  BOOL InScript = FALSE;
  BOOL FilenameSet = FALSE;
  ULONG ScriptMatched = 0;
  CWebUser* User = nullptr;  // no reference; cleared by the user (DetachUser) before it lets go
  DeliveryEnum Delivery = Automatic;
  TransferEncodingsEnum TransferEncoding = NoEncoding;
  CWebRequest* Request = nullptr;  // no reference
  LONG StatusCode = 0;
  CWebHeaders* Headers = nullptr;      // one reference owned
  CrynWebServerCom* Server = nullptr;  // no reference
  HANDLE CgiThread = nullptr;
  HANDLE IsapiThread = nullptr;
  DWORD GatewayThreadId = 0;
  CBstrString GatewayPath;
  CBstrString GatewayScriptName;
  CBstrString GatewayScriptPath;
  CWebHeaders* GatewayEnvironment = nullptr;  // one reference owned
  // Shared with a gateway worker: only loaded and stored.
  std::atomic<LONG> GatewayKeepRunning{0};
  std::atomic<LONG> GatewayAlive{0};
  std::atomic<LONG> IsapiPending{0};
  CByteBuffer GatewayOutput;
  CByteBuffer GatewayInput;
  CISAPIExtension* GatewayExtension = nullptr;  // no reference
  // The CGI run in progress or finished and not yet completed, shared with
  // its worker (gateway/Cgi.h).
  std::shared_ptr<CCgiRun> CgiRun;
  // The ISAPI run in progress or finished and not yet completed, shared with
  // its worker and the extension's callbacks (gateway/IsapiRun.h).
  std::shared_ptr<CIsapiRun> IsapiRun;
  BodyOrigin Origin = BodyOrigin::None;

 private:
  std::mutex UserLock;  // guards User against callers on other threads
  // put_Filename's switch of the body file, recording where the name came from.
  void SwitchFilename(CBstrString&& name, BodyOrigin origin, const char* narrowName = nullptr);
  void DeleteTemporaryFiles();
  HRESULT BodyFileError();
};
