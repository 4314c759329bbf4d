// Resource ids of the logon settings dialog, shared by the resource script and
// the code (plain macros, so that the resource compiler can read them).
#ifndef QVNCONF_RESOURCE_H
#define QVNCONF_RESOURCE_H

#define IDD_R3CONFIG 133

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#define IDC_IDENTIFIER 1000
#define IDC_SYSNR0 1001
#define IDC_CLIENT 1002
#define IDC_USERID 1003
#define IDC_HOST0 1004
#define IDC_HOST1 1005
#define IDC_HOST2 1006
#define IDC_PASSWORDFILE 1007
#define IDC_PASSWORD_RADIO 1008
#define IDC_GATEWAY0 1009
#define IDC_RFCTRACE 1010
#define IDC_VIEW_RFCTRACE 1011
#define IDC_PASSWORDFILE_RADIO 1012
#define IDC_LANGUAGE 1013
#define IDC_SERVICE0 1014
#define IDC_PASSWORD 1015
#define IDC_GATEWAY1 1016
#define IDC_GATEWAY2 1017
#define IDC_SYSNR1 1018
#define IDC_SYSNR2 1019
#define IDC_SERVICE1 1020
#define IDC_SERVICE2 1021

#endif
