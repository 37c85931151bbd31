// The component's error table and the error-reporting helper.

#include "common/ErrorTable.h"

const ErrorTextEntry g_ErrorTexts[] = {
    {0, "No error."},
    {13, "Type mismatch."},
    {380, "Invalid Property Value."},
    {10004, "System level interrupt interrupted socket operation."},
    {10009, "Generic error for invalid format, bad format."},
    {10013, "Generic error for access violation."},
    {10014, "Generic error for fault."},
    {10022, "Generic error for invalid format, entry, etc."},
    {10024, "Generic error for file error."},
    {10025, "The IP address provided is not valid or the host specified by the IP does not exist."},
    {10038, "Invalid socket or not connected to remote."},
    {10048, "The specified address is already in use."},
    {10049, "The specified address is not available."},
    {10050, "The connected network is not available."},
    {10051, "The connected network is not reachable."},
    {10052, "The connected network connection has been reset."},
    {10053, "The current connection has been aborted by the network or intermediate services."},
    {10054, "The current socket connection has been reset."},
    {10057, "The current socket has not been connected."},
    {10058, "The connection has been shutdown."},
    {10060, "The current connection has timed-out."},
    {10061, "The requested connection has been refused by the remote host."},
    {10063, "Specified host name is too long."},
    {10064, "Remote host is currently unavailable."},
    {10065, "Remote host is currently unreachable. "},
    {10091, "Remote system is not ready."},
    {10092, "Current socket version not supported by application."},
    {10093, "Socket API is not initialized."},
    {10101, "Socket has been disconnected."},
    {10042, "Bad protocol option."},
    {11001, "Host not found."},
    {10047, "Address family not supported by protocol family."},
    {10037, "Operation already in progress."},
    {10039, "Destination address required."},
    {10036, "Operation now in progress."},
    {10056, "Socket is already connected."},
    {10040, "Message too long."},
    {10055, "No buffer space available."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10067, "Too many processes."},
    {10043, "Protocol not supported."},
    {10041, "Protocol wrong type for socket."},
    {10044, "Socket type not supported."},
    {10035, "Resource temporary unavailable."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {30002, "Failed to create file."},
    {30003, "Please set your certificate."},
    {30004, "Invalid object type. It should be ICertificate."},
    {30005, "Please set your Certificate first."},
    {30006, "Unknown private key type for selected certificate."},
    {30007, "CGI script already running."},
    {30008, "Cannot set to Automatic when CGI script is executed."},
    {30009, "Response already being delivered."},
    {30010, "ISAPI Extension file could not be loaded."},
    {30011, "Entry point for ISAPI Extension module could not be found."},
    {30012, "Extension argument does not point to preloaded extension."},
    {30013, "ISAPI Extension already called."},
    {30014, "Only available when Response.TransferEncoding is set to ChunkedEncoding."},
    {30015, "Only available inside UserAuthenticate event for NTLM authentication."},
    {-1, "Unrecognized Error."},
};

const char* GetErrorText(LONG n) {
  const ErrorTextEntry* e = g_ErrorTexts;
  while (e->number != -1 && e->number != n) ++e;
  return e->text;
}

namespace ryn {

HRESULT ReportError(REFCLSID raisingClass, LONG n) {
  return ReportErrorText(raisingClass, MakeControlError(static_cast<uint32_t>(n)), GetErrorText(n));
}

}  // namespace ryn
