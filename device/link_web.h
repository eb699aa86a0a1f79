// The web link's forms (usb_link_web.cpp): WebUSB's is set up with the
// link, WebHID's comes from usb_link_webhid.cpp.
#ifndef ORVANE_LINK_WEB_H
#define ORVANE_LINK_WEB_H

// Puts the WebHID form into Module.orvaneUsb.forms.hid.
void web_hid_form_setup();

#endif
