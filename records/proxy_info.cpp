/*
 * Moves proxy settings between their XML element and a record. Reading resets the record, then
 * takes items until the closing tag, which leaves the enclosing reader just behind the element;
 * writing produces the same element with user names and passwords escaped. The autodetect fields
 * are written but not read, so a record that came from a parse writes none of them.
 */
#include "records/proxy_info.h"

#include <cstring>

#include "records/xml_fields.h"
#include "support/errors.h"

// A text is emptied by its first byte alone, which is all that string functions and the tests for
// an empty name look at. The constructor relies on this to give every field a value.
void PROXY_INFO::clear() {
  present = false;
  use_http_proxy = use_http_auth = use_socks_proxy = false;
  http_server_name[0] = http_user_name[0] = http_user_passwd[0] = '\0';
  socks_server_name[0] = socks5_user_name[0] = socks5_user_passwd[0] = '\0';
  no_proxy[0] = '\0';
  http_server_port = socks_server_port = 80;
  autodetect_protocol = 0;
  autodetect_server_name[0] = '\0';
  autodetect_port = 80;
}

int PROXY_INFO::parse(XML_READER& xp) {
  clear();
  // Replaces the 80 from clear(), so a port the element leaves out reads as 0 and not as a port
  // the client never gave.
  http_server_port = socks_server_port = autodetect_port = 0;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/proxy_info")) {
      // Depends on the server names alone: flags or ports without a name leave it false. It is set
      // only at the closing tag, so a record cut short is never marked present.
      present = http_server_name[0] || socks_server_name[0];
      return 0;
    }
    // A reader that recognises the tag uses up the item. A tag nobody takes is passed over without
    // its content, so known elements nested inside it are still read.
    if (xp.read_bool("use_http_proxy", use_http_proxy)) continue;
    if (xp.read_bool("use_socks_proxy", use_socks_proxy)) continue;
    if (xp.read_bool("use_http_auth", use_http_auth)) continue;
    if (read_text(xp, "socks_server_name", socks_server_name, sizeof(socks_server_name)))
      continue;
    if (read_text(xp, "http_server_name", http_server_name, sizeof(http_server_name))) continue;
    if (xp.read_int("socks_server_port", socks_server_port)) continue;
    if (xp.read_int("http_server_port", http_server_port)) continue;
    if (read_text(xp, "socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
    if (read_text(xp, "socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd)))
      continue;
    if (read_text(xp, "http_user_name", http_user_name, sizeof(http_user_name))) continue;
    if (read_text(xp, "http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
    if (read_text(xp, "no_proxy", no_proxy, sizeof(no_proxy))) continue;
  }
  return ERR_XML_PARSE;
}

int PROXY_INFO::write(TEXT_STREAM& out) const {
  // A credential has at most 255 characters, so each buffer has room for eight output bytes per
  // character plus the NUL.
  char s5un[2048], s5up[2048], hun[2048], hup[2048];
  escape_xml(socks5_user_name, s5un, sizeof(s5un));
  escape_xml(socks5_user_passwd, s5up, sizeof(s5up));
  escape_xml(http_user_name, hun, sizeof(hun));
  escape_xml(http_user_passwd, hup, sizeof(hup));
  out.printf(
      "<proxy_info>\n"
      "%s%s%s"
      "    <socks_server_name>%s</socks_server_name>\n"
      "    <socks_server_port>%d</socks_server_port>\n"
      "    <http_server_name>%s</http_server_name>\n"
      "    <http_server_port>%d</http_server_port>\n"
      "    <socks5_user_name>%s</socks5_user_name>\n"
      "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
      "    <http_user_name>%s</http_user_name>\n"
      "    <http_user_passwd>%s</http_user_passwd>\n"
      "    <no_proxy>%s</no_proxy>\n",
      use_http_proxy ? "    <use_http_proxy/>\n" : "",
      use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
      use_http_auth ? "    <use_http_auth/>\n" : "", socks_server_name, socks_server_port,
      http_server_name, http_server_port, s5un, s5up, hun, hup, no_proxy);
  // The server name decides for all three lines; a protocol or port set without it is not written.
  if (autodetect_server_name[0]) {
    out.printf(
        "    <autodetect_protocol>%d</autodetect_protocol>\n"
        "    <autodetect_server_name>%s</autodetect_server_name>\n"
        "    <autodetect_port>%d</autodetect_port>\n",
        autodetect_protocol, autodetect_server_name, autodetect_port);
  }
  out.printf("</proxy_info>\n");
  return 0;
}
