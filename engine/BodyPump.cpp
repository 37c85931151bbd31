// Moving a response to the network: the pump, chunks, the script filter.
//
// What the pump takes from SendResponseHeaders (ResponseHeaders.cpp), which
// queues the header block and then calls SendPump in HeadersQueued:
//   ChunkFraming   true only for a chunked response to an HTTP/1.1 request;
//                  a chunked response to HTTP/1.0 goes out unframed and
//                  KeepsConnection (which reads TransferEncoding, so call it
//                  after the chunk decision) closes the connection after it.
//   BodyCounted    true whenever a Content-Length went out (0 included), with
//                  BodyBytesLeft that length: the pump sends exactly that
//                  many body bytes and closes the connection when the file
//                  yields fewer. A body neither counted nor chunk-framed is
//                  ended by closing the connection.
//   OmitBody       HEAD: the pump sends no body bytes (and no last chunk).
//   SendOffset     the first body byte in the file that the pump reads,
//                  CompressedFilename of the response (empty: no body file).
//                  A descriptor left open in the response's SendFile is used
//                  as it is (no second open): it must stand at SendOffset.
//                  SendResponseHeaders leaves the body file open there
//                  (SendFilePrepared) unless the body is compressed.
//   LastChunkSent  false; the pump appends the last chunk exactly once at the
//                  end of a chunk-framed body, also when there is no file.
// Phase is HeadersQueued when SendResponseHeaders calls the pump; the pump
// then only drains SendBuffer. Request header names and values are read with
// engine/HeaderText.h.
#include <cstdio>
#include <string>

#include "common/ErrorTable.h"
#include "engine/WebUser.h"
#include "objects/NameFolding.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"
#include "objects/WebResponse.h"
#include "rynplat/crt.h"
#include "server/rynWebServerCom.h"

namespace {

constexpr char kLastChunk[] = "0\r\n\r\n";

// Appends data to out as chunks of at most kChunkData bytes each.
void AppendChunks(CByteBuffer& out, const char* data, size_t length) {
  while (length > 0) {
    const size_t n = length < kChunkData ? length : kChunkData;
    char head[16];
    const int h = std::snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(n));
    out.Append(head, static_cast<size_t>(h));
    out.Append(data, n);
    out.Append("\r\n", 2);
    data += n;
    length -= n;
  }
}

// A marker's length: its bytes up to the first zero byte.
size_t MarkerLength(const CByteBuffer& marker) { return strnlen(marker.GetData(), marker.GetLength()); }

bool FilterActive(const CWebResponse* response) {
  return MarkerLength(response->ScriptBegin) >= 2 && MarkerLength(response->ScriptEnd) >= 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pump

bool CWebUser::SendPump(BaseSocket* socket) {
  if (Closed || !socket || socket != ConnectionSocket) return false;
  if (InSendPump) {
    // The running pump (further up this thread's stack) makes another pass.
    PumpAgain = true;
    return true;
  }
  ryn::ComPtr<CWebUser> hold(this);
  InSendPump = true;
  bool alive;
  do {
    PumpAgain = false;
    alive = PumpPass(socket) && !Closed && socket == ConnectionSocket;
  } while (alive && PumpAgain);
  InSendPump = false;
  return alive;
}

CWebUser::DrainResult CWebUser::DrainSendBuffer(BaseSocket* socket) {
  // Bytes sent while the request is still being read (an interim answer)
  // are no response the host sees.
  const bool announce = Phase >= RequestComplete;
  CrynWebServerCom* server = Server.load();
  while (SendBuffer.GetLength() > 0) {
    if (announce && State != ReceivingResponse) {
      SetState(ReceivingResponse);
      if (Closed || socket != ConnectionSocket) return DrainResult::Gone;
      server = Server.load();
    }
    uint32_t n = SendBuffer.GetLength();
    if (n > kMaxSendOffer) n = kMaxSendOffer;
    const LONG rate = MaxTransferRate.load();
    if (rate > 0) {
      if (SendAllowance <= 0) {
        WriteThrottled = 1;
        return DrainResult::Throttled;
      }
      if (n > static_cast<uint32_t>(SendAllowance)) n = static_cast<uint32_t>(SendAllowance);
    }
    const int sent = socket->Send(SendBuffer.GetData(), static_cast<int>(n), 0);
    if (sent <= 0) return DrainResult::Blocked;
    if (rate > 0) SendAllowance -= sent;
    AddWrapping(BytesDownload, static_cast<uint32_t>(sent));
    if (server && server->HasDebugFile()) server->WriteDebugFile(DebugSent, SendBuffer.GetData(), sent);
    SendBuffer.Consume(static_cast<uint32_t>(sent));
  }
  return DrainResult::Empty;
}

bool CWebUser::PumpPass(BaseSocket* socket) {
  // While the body is read, what is queued goes out together with the next
  // piece of it (the header block with the first bytes of the body).
  if (Phase == ResponseFinished && SendBuffer.GetLength() < kReadAheadLimit && WriteThrottled == 0) {
    if (!PumpBody(socket, false)) return false;
    if (Phase == ResponseFinished) return true;
    PumpAgain = true;  // the end of the body is queued: drain it and complete
    return true;
  }
  const DrainResult drained = DrainSendBuffer(socket);
  if (drained == DrainResult::Gone) return false;
  if (drained == DrainResult::Throttled) {
    // The next pass opens the body file again at SendOffset.
    Response->CloseSendFile();
    return true;
  }
  if (Phase == ResponseFinished) {
    if (!PumpBody(socket, drained == DrainResult::Blocked)) return false;
    // What the body step queued last (the end of the body) goes out now.
    if (Phase == ResponseQueued && SendBuffer.GetLength() > 0) PumpAgain = true;
    if (SendBuffer.GetLength() > 0) return true;
  } else if (drained == DrainResult::Blocked) {
    return true;
  }
  if (Phase == ResponseQueued && SendBuffer.GetLength() == 0) return ResponseComplete();
  if (SendBuffer.GetLength() == 0 && (State == ReceiveWait || State == ReceivingResponse)) {
    SetState(ReceiveWait);
    if (Closed || socket != ConnectionSocket) return false;
  }
  return true;
}

bool CWebUser::PumpBody(BaseSocket* socket, bool blocked) {
  ryn::ComPtr<CWebResponse> response(Response);
  if (OmitBody) {
    EndBody(false);
    return true;
  }
  // A descriptor opened ahead on the body is the pump's own from here on.
  response->SendFilePrepared = false;
  if (response->SendFile < 0) {
    if (response->CompressedFilename.GetLength() > 0)
      response->SendFile = _open(response->CompressedFilename.GetData(), _O_RDONLY | _O_BINARY);
    if (response->SendFile >= 0 && SendOffset != 0 &&
        _lseeki64(response->SendFile, SendOffset, SEEK_SET) != SendOffset)
      response->CloseSendFile();
    if (response->SendFile < 0) {
      EndBody(BodyCounted && BodyBytesLeft > 0);
      return true;
    }
  }
  // Over TLS each record is made at the first offer: reading ahead buys
  // nothing there.
  const bool secure = ConnectionSocket->SslState != SslPlain;
  char piece[kBodyReadPiece];
  for (;;) {
    if (blocked && (secure || SendBuffer.GetLength() >= kReadAheadLimit)) return true;
    uint32_t want = kBodyReadPiece;
    if (BodyCounted && BodyBytesLeft < want) want = static_cast<uint32_t>(BodyBytesLeft);
    const LONG rate = MaxTransferRate.load();
    if (rate > 0) {
      // Read no further ahead than this second's allowance can send.
      const int64_t room = static_cast<int64_t>(SendAllowance) - SendBuffer.GetLength();
      if (room <= 0) {
        if (SendAllowance <= 0) {
          WriteThrottled = 1;
          response->CloseSendFile();
          return true;
        }
        if (blocked) return true;
        // What is queued already uses this second's allowance: send it first.
        const DrainResult drained = DrainSendBuffer(socket);
        if (drained == DrainResult::Gone) return false;
        blocked = drained == DrainResult::Blocked;
        continue;
      }
      if (want > room) want = static_cast<uint32_t>(room);
    }
    const int n = want > 0 ? _read(response->SendFile, piece, want) : 0;
    if (n <= 0) {
      // The file ended, the announced length went out, or a read failed.
      EndBody(n < 0 || (BodyCounted && BodyBytesLeft > 0));
      return true;
    }
    SendOffset += n;
    if (BodyCounted) BodyBytesLeft -= static_cast<uint64_t>(n);
    const uint32_t generation = RequestGeneration;
    if (!QueueBody(piece, static_cast<uint32_t>(n))) {
      if (Closed || socket != ConnectionSocket) return false;
      // RunScript failed: the response ends here and so does the connection.
      CloseAfterResponse = true;
      response->CloseSendFile();
      if (generation == RequestGeneration && Phase == ResponseFinished) Phase = ResponseQueued;
      return true;
    }
    if (Closed || socket != ConnectionSocket) return false;
    if (generation != RequestGeneration || Phase != ResponseFinished) return true;
    const DrainResult drained = DrainSendBuffer(socket);
    if (drained == DrainResult::Gone) return false;
    if (drained == DrainResult::Throttled) {
      response->CloseSendFile();
      return true;
    }
    blocked = drained == DrainResult::Blocked;
  }
}

void CWebUser::EndBody(bool shortBody) {
  CWebResponse* response = Response;
  response->CloseSendFile();
  // A body cut short, or one that nothing frames, ends with the connection.
  if (shortBody || (!BodyCounted && !ChunkFraming && !OmitBody)) CloseAfterResponse = true;
  if (!OmitBody) {
    CByteBuffer held;
    FlushHeldScript(&held);
    if (held.GetLength() > 0) {
      if (ChunkFraming)
        AppendChunks(SendBuffer, held.GetData(), held.GetLength());
      else
        SendBuffer.Append(held.GetData(), held.GetLength());
    }
    // A cut-short chunked body gets no last chunk: the client must not take
    // it for complete.
    if (ChunkFraming && !LastChunkSent && !shortBody) {
      SendBuffer.Append(kLastChunk, sizeof kLastChunk - 1);
      LastChunkSent = true;
    }
  }
  Phase = ResponseQueued;
}

bool CWebUser::QueueBody(const char* data, uint32_t length) {
  if (!FilterActive(Response)) {
    if (ChunkFraming)
      AppendChunks(SendBuffer, data, length);
    else
      SendBuffer.Append(data, length);
    return true;
  }
  CByteBuffer filtered;
  if (!FilterScript(data, length, &filtered)) return false;
  if (ChunkFraming)
    AppendChunks(SendBuffer, filtered.GetData(), filtered.GetLength());
  else
    SendBuffer.Append(filtered.GetData(), filtered.GetLength());
  return true;
}

// ---------------------------------------------------------------------------
// The script filter

void CWebUser::ScriptFilter(const char* data, uint32_t length, CByteBuffer* out) {
  FilterScript(data, length, out);
}

bool CWebUser::FilterScript(const char* data, uint32_t length, CByteBuffer* out) {
  ryn::ComPtr<CWebResponse> response(Response);
  if (!FilterActive(response.Get())) {
    out->Append(data, length);
    return true;
  }
  CByteBuffer sent;
  // Bytes of a failed partial match, looked at again before the input.
  std::string again;
  size_t next = 0, at = 0;
  while (at < again.size() || next < length) {
    const char c = at < again.size() ? again[at++] : data[next++];
    const CByteBuffer& marker = response->InScript ? response->ScriptEnd : response->ScriptBegin;
    const size_t markerLength = MarkerLength(marker);
    const char* m = marker.GetData();
    CByteBuffer& text = response->InScript ? response->ScriptText : sent;
    if (c == m[response->ScriptMatched]) {
      if (++response->ScriptMatched < markerLength) continue;
      response->ScriptMatched = 0;
      if (!response->InScript) {
        response->InScript = TRUE;
        continue;
      }
      response->InScript = FALSE;
      const char* script = response->ScriptText.GetData();
      CBstrString scriptData(script);
      response->ScriptText.Clear();
      if (!Server.load()) continue;  // nobody to run it: the block is replaced by nothing
      BSTR responseData = nullptr;
      const int delivered = NotifyHost(&CrynWebServerCom::NotifyRunScript, static_cast<BSTR>(scriptData), &responseData);
      if (!delivered) {
        SysFreeString(responseData);
        return false;
      }
      const std::string bytes = EncodeText(CP_ACP, responseData, SysStringLen(responseData));
      SysFreeString(responseData);
      sent.Append(bytes.data(), bytes.size());
    } else if (response->ScriptMatched > 0) {
      // The bytes matched so far are the marker's first ones: the first of
      // them is text, the rest and c are matched again, so a marker that
      // starts inside the failed match is still found.
      text.Append(m, 1);
      std::string retry(m + 1, response->ScriptMatched - 1);
      retry.push_back(c);
      retry.append(again, at, std::string::npos);
      again.swap(retry);
      at = 0;
      response->ScriptMatched = 0;
    } else {
      text.Append(&c, 1);
    }
  }
  out->Append(sent.GetData(), sent.GetLength());
  return true;
}

void CWebUser::FlushHeldScript(CByteBuffer* out) {
  CWebResponse* response = Response;
  if (!FilterActive(response)) return;
  // What the filter still holds at the end of the body was no complete
  // block: it goes out as the text it was.
  const ULONG matched = response->ScriptMatched;
  if (response->InScript) {
    out->Append(response->ScriptBegin.GetData(), MarkerLength(response->ScriptBegin));
    out->Append(response->ScriptText.GetData(), response->ScriptText.GetLength());
    out->Append(response->ScriptEnd.GetData(), matched);
  } else {
    out->Append(response->ScriptBegin.GetData(), matched);
  }
  response->InScript = FALSE;
  response->ScriptMatched = 0;
  response->ScriptText.Clear();
}

// ---------------------------------------------------------------------------
// Starting and feeding the pump

HRESULT CWebUser::FinishResponse() {
  if (Closed) return E_FAIL;
  if (Phase == ResponseQueued) return ryn::ReportError(CLSID_WebResponse, 30009);
  ryn::ComPtr<CWebUser> hold(this);
  if (Phase < RequestComplete) {
    // Answered before the request was read whole: what is left of it would
    // be taken for the next request.
    CloseAfterResponse = true;
    RequestAnswered = true;
    Phase = RequestComplete;
  }
  if (Phase == RequestComplete) {
    // With the automatic delivery the body follows at once: the header block
    // waits in SendBuffer to go out with its first bytes (the pump that
    // SendResponseHeaders starts only marks that it is wanted).
    const bool deferred = Response->Delivery != Manual && !InSendPump;
    if (deferred) InSendPump = true;
    const HRESULT hr = SendResponseHeaders();
    if (deferred) {
      InSendPump = false;
      PumpAgain = false;
    }
    if (FAILED(hr)) return hr;
    if (Closed) return S_OK;
  }
  if (Phase == HeadersQueued) Phase = ResponseFinished;
  if (ConnectionSocket) ResumeSend(0, ConnectionSocket);
  return S_OK;
}

HRESULT CWebUser::SendResponse() {
  if (Closed) return E_FAIL;
  if (Phase == ResponseQueued) return ryn::ReportError(CLSID_WebResponse, 30009);
  ryn::ComPtr<CWebUser> hold(this);
  if (Phase <= RequestComplete) {
    if (Phase < RequestComplete) CloseAfterResponse = true;
    RequestAnswered = true;
    Phase = RequestComplete;
    if (Request->Uploads) Request->Uploads->CloseHandles();
  }
  if (Phase == RequestComplete) {
    const HRESULT hr = SendResponseHeaders();
    if (FAILED(hr)) return hr;
    if (Closed) return S_OK;
  }
  Response->Delivery = Automatic;
  // The last chunk follows the body (EndBody), never before it.
  if (Phase == HeadersQueued) Phase = ResponseFinished;
  return FinishResponse();
}

HRESULT CWebUser::SendChunk(BSTR data) {
  if (Closed) return E_FAIL;
  if (Response->TransferEncoding != ChunkedEncoding) return ryn::ReportError(CLSID_WebResponse, 30014);
  ryn::ComPtr<CWebUser> hold(this);
  if (Phase != HeadersQueued) {
    const HRESULT hr = SendResponseHeaders();
    if (FAILED(hr)) return hr;
    if (Closed) return S_OK;
  }
  const std::string bytes = EncodeText(CP_ACP, data, SysStringLen(data));
  // An empty chunk would end the body.
  if (bytes.empty() || OmitBody) return S_OK;
  const uint32_t generation = RequestGeneration;
  if (!QueueBody(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    if (Closed) return S_OK;
    CloseAfterResponse = true;
    if (generation == RequestGeneration && Phase == HeadersQueued) Phase = ResponseQueued;
  }
  if (ConnectionSocket) SendPump(ConnectionSocket);
  return S_OK;
}
