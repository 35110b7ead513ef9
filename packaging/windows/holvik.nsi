; The Windows installer: Holvik's window, tavfs.exe and the message catalogs
; for all users under Program Files, a Start-menu entry for the window, an
; entry in the Programs list and an uninstaller that takes back every file
; it placed. With CLI defined it installs the command-line tool alone.
;
; scripts/windows_installer.sh runs it (it reads the version from the build):
;   makensis -WX -DVERSION=<project version> -DSTAGE=<folder> -DOUTFILE=<exe> [-DCLI] holvik.nsi
; STAGE is a `cmake --install` prefix: the programs and locale\ under bin\,
; and catalogs.nsh beside bin\ with the catalog files placed and removed by
; name (HolvikPlaceCatalogs, HolvikRemoveCatalogs), so that the uninstaller
; removes exactly what the installer put there.

!ifndef VERSION
  !error "VERSION: the CMake project version, e.g. -DVERSION=1.2.34"
!endif
!ifndef STAGE
  !error "STAGE: the folder cmake --install filled"
!endif
!ifndef OUTFILE
  !error "OUTFILE: the setup program to write"
!endif

; The programs are 64-bit; so is the setup, which then sees the 64-bit
; Program Files and registry without redirection.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifdef CLI
  !define PRODUCT "Holvik command-line tool"
  !define FOLDER "Holvik CLI"
  !define KEY "HolvikCLI"
!else
  !define PRODUCT "Holvik"
  !define FOLDER "Holvik"
  !define KEY "Holvik"
!endif
!define PUBLISHER "Holvik developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${KEY}"
!define SHORTCUT "$SMPROGRAMS\Holvik.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${FOLDER}"
; A new version goes where the last one is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define MUI_ICON "holvik.ico"
!define MUI_UNICON "holvik.ico"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!ifndef CLI
  !define MUI_FINISHPAGE_RUN "$INSTDIR\holvik.exe"
!endif
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The programs speak English and German; so does their setup.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

!include "${STAGE}/catalogs.nsh"

Function .onInit
  SetShellVarContext all
  ; Program Files and HKLM need an administrator; a standard account that
  ; got past the manifest (elevation turned off) is told so.
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_ICONSTOP "${PRODUCT} is installed for all users: please run the setup as an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  !ifndef CLI
    File "${STAGE}/bin/holvik.exe"
  !endif
  File "${STAGE}/bin/tavfs.exe"
  File "holvik.ico"
  !insertmacro HolvikPlaceCatalogs
  WriteUninstaller "$INSTDIR\uninstall.exe"

  !ifndef CLI
    SetOutPath "$INSTDIR"
    CreateShortCut "${SHORTCUT}" "$INSTDIR\holvik.exe" "" "$INSTDIR\holvik.ico" 0 \
      SW_SHOWNORMAL "" "Install and remove device firmware on FAT32-TAV SD cards"
  !endif

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\holvik.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as the Programs list reads it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

; Files by name, folders only when empty: whatever a user put into the
; folder stays.
Section "Uninstall"
  !ifndef CLI
    Delete "${SHORTCUT}"
    Delete "$INSTDIR\holvik.exe"
  !endif
  Delete "$INSTDIR\tavfs.exe"
  Delete "$INSTDIR\holvik.ico"
  !insertmacro HolvikRemoveCatalogs
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
