; The Windows installer of Tonvale: TonvaleSetup-<version>.exe.
;   makensis -DVERSION=4.1.4 -DSTAGE=<folder> -DFILES=<files.nsh> -DOUTFILE=<exe> tonvale.nsi
; STAGE holds what goes into the program folder (the programs, their DLLs,
; the Qt plugins, translations); FILES is the list of it that
; scripts/build-windows.sh writes: one "!insertmacro PutFile" line per file
; and one "!insertmacro DropFile" line per file for the uninstaller.
;
; Command line: "/S" (NSIS's own) or "/VERYSILENT" install without a window,
; "/InstallPath=<folder>" (also quoted as a whole, "/InstallPath=C:\Program
; Files\Tonvale", as Windows hands over an argument with a space) names the
; program folder. The updater runs it as: /VERYSILENT /InstallPath=<folder>.
; Exit code 0 exactly when the install succeeded.
;
; Where things go:
;   %ProgramFiles%\Tonvale  the programs; administrators (and SYSTEM) change
;                           them, every other account only reads and runs them
;   %ProgramData%\Tonvale   the state: system.ini, logs\log.txt, music, the
;                           caches and the outbox; every local user may modify
;                           it, so whoever logs in keeps the device's music
;   HKLM\SOFTWARE\Tonvale   the device store (the player writes it)
; The launcher starts at every user's login (a scheduled task, else the HKLM
; Run key) and keeps the player running; a Start-menu entry starts the player
; by hand. The uninstaller keeps
; the state, unless /PURGE is given or staff tick the question.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef FILES
  !error "FILES is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "TonvaleSetup-${VERSION}.exe"
!endif

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

!define PRODUCT "Tonvale"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tonvale"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define DEVICE_KEY "SOFTWARE\Tonvale"
; Well-known SIDs, so that the names do not depend on the system's language.
!define SID_USERS "*S-1-5-32-545"
!define SID_ADMINS "*S-1-5-32-544"
!define SID_SYSTEM "*S-1-5-18"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "Tonvale"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var StateDir
Var Stamp
Var Purge

; ---- command line: both halves, installer and uninstaller
; FindOption NAME: searches the parameters ($CMDLINE without the program) for
; NAME, case-insensitively, at the start of an argument (after a blank, a
; quote or at the start). Pushes the value after NAME (up to the end of the
; argument: the closing quote when the argument or its value is quoted, else
; the next blank) and then "1" when found, or "" and "0".
!macro FindOptionFunction PREFIX
Function ${PREFIX}FindOption
  Exch $0 ; NAME
  Push $1 ; the parameters
  Push $2 ; position
  Push $3 ; length of the parameters
  Push $4 ; length of NAME
  Push $5 ; scratch
  Push $6 ; terminator
  Push $7 ; value
  Push $8 ; found
  ${GetParameters} $1
  StrLen $3 $1
  StrLen $4 $0
  StrCpy $2 0
  StrCpy $7 ""
  StrCpy $8 "0"
  ${DoWhile} $2 < $3
    StrCpy $5 $1 $4 $2
    ${If} $5 == $0 ; StrCmp: case-insensitive
      StrCpy $6 " "
      ${If} $2 > 0
        IntOp $5 $2 - 1
        StrCpy $5 $1 1 $5
        ${If} $5 == '"'
          StrCpy $6 '"'
        ${ElseIf} $5 != " "
          ; inside another word: not this option
          IntOp $2 $2 + 1
          ${Continue}
        ${EndIf}
      ${EndIf}
      IntOp $2 $2 + $4
      StrCpy $5 $1 1 $2
      ${If} $5 == '"'
        StrCpy $6 '"'
        IntOp $2 $2 + 1
      ${EndIf}
      ${DoWhile} $2 < $3
        StrCpy $5 $1 1 $2
        ${IfThen} $5 == $6 ${|} ${Break} ${|}
        StrCpy $7 "$7$5"
        IntOp $2 $2 + 1
      ${Loop}
      StrCpy $8 "1"
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 $7
  StrCpy $1 $8
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Exch $1 ; found
  Exch
  Pop $2
  Exch
  Exch $0 ; value, below found
  Exch
FunctionEnd
!macroend
!insertmacro FindOptionFunction ""
!insertmacro FindOptionFunction "un."

; A folder as Windows writes it: backslashes, no trailing one (but "C:\").
Function NativeFolder
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 ""
  StrLen $3 $0
  StrCpy $2 0
  ${DoWhile} $2 < $3
    StrCpy $4 $0 1 $2
    ${IfThen} $4 == "/" ${|} StrCpy $4 "\" ${|}
    StrCpy $1 "$1$4"
    IntOp $2 $2 + 1
  ${Loop}
  ${Do}
    StrLen $3 $1
    ${IfThen} $3 <= 3 ${|} ${Break} ${|}
    StrCpy $4 $1 1 -1
    ${IfThen} $4 != "\" ${|} ${Break} ${|}
    StrCpy $1 $1 -1
  ${Loop}
  StrCpy $0 $1
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Tonvale needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  Push "/VERYSILENT"
  Call FindOption
  Pop $0
  Pop $1
  ${If} $0 == "1"
    SetSilent silent
  ${EndIf}
  Push "/InstallPath="
  Call FindOption
  Pop $0
  Pop $1
  ${If} $0 == "1"
  ${AndIf} $1 != ""
    Push $1
    Call NativeFolder
    Pop $INSTDIR
  ${EndIf}
  StrCpy $StateDir "$APPDATA\${PRODUCT}"
FunctionEnd

; A file of the program folder put in place. One that is in use (a running
; player, its launcher, a DLL they loaded) cannot be written over, but it can
; be renamed: the old one goes aside under a name of this install and is
; removed at the next install or uninstall, and the new one takes its name. A
; player whose program file changed restarts into the new version by itself.
!macro PutFile SOURCE TARGET
  ${If} ${FileExists} "$INSTDIR\${TARGET}"
    ClearErrors
    Delete "$INSTDIR\${TARGET}"
    ${If} ${Errors}
      ClearErrors
      Rename "$INSTDIR\${TARGET}" "$INSTDIR\${TARGET}.$Stamp.old"
      ${If} ${Errors}
        DetailPrint "cannot replace $INSTDIR\${TARGET}"
        SetErrorLevel 2
        Abort "cannot replace $INSTDIR\${TARGET}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ClearErrors
  File "/oname=${TARGET}" "${SOURCE}"
  ${If} ${Errors}
    SetErrorLevel 2
    Abort "cannot write $INSTDIR\${TARGET}"
  ${EndIf}
!macroend

; The uninstaller removes a file; one in use goes when Windows restarts.
!macro DropFile TARGET
  Delete /REBOOTOK "$INSTDIR\${TARGET}"
!macroend

; Removes what earlier installs set aside (*.old); those still in use stay
; for the next time.
!macro DropSetAside FOLDER
  Push $0
  Push $1
  FindFirst $0 $1 "${FOLDER}\*.old"
  ${DoWhile} $1 != ""
    Delete "${FOLDER}\$1"
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Pop $1
  Pop $0
!macroend

; icacls with its output in the details; a failure fails the install.
!macro Icacls ARGS
  nsExec::ExecToLog 'icacls ${ARGS}'
  Pop $0
  ${If} $0 != "0"
    DetailPrint `icacls ${ARGS}: $0`
    SetErrorLevel 3
    Abort "the access rights could not be set"
  ${EndIf}
!macroend

; Registers the login task (Task Scheduler XML: a logon trigger for the
; Users group, the highest rights the account has, no time limit, not
; stopped on batteries). Pushes schtasks's exit code.
Function RegisterLoginTask
  InitPluginsDir
  FileOpen $1 "$PLUGINSDIR\task.xml" w
  FileWriteUTF16LE /BOM $1 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
  FileWriteUTF16LE $1 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
  FileWriteUTF16LE $1 '<RegistrationInfo><Description>Tonvale: starts the launcher, which keeps the player running, at every login</Description></RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $1 '<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>$\r$\n'
  FileWriteUTF16LE $1 '<Principals><Principal id="Users"><GroupId>S-1-5-32-545</GroupId><RunLevel>HighestAvailable</RunLevel></Principal></Principals>$\r$\n'
  FileWriteUTF16LE $1 '<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>$\r$\n'
  FileWriteUTF16LE $1 '<Actions Context="Users"><Exec><Command>"$INSTDIR\Tonvale_Launcher.exe"</Command></Exec></Actions>$\r$\n'
  FileWriteUTF16LE $1 '</Task>$\r$\n'
  FileClose $1
  nsExec::ExecToLog 'schtasks /Create /TN "${PRODUCT}" /XML "$PLUGINSDIR\task.xml" /F'
FunctionEnd

Section "Tonvale"
  SetShellVarContext all
  SetRegView 64
  System::Call "kernel32::GetTickCount() i .r0"
  StrCpy $Stamp $0
  SetOverwrite on

  ; The programs
  CreateDirectory "$INSTDIR"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; Only administrators and SYSTEM change the programs; the folder does not
  ; take the rights of its parent (a folder on C:\ would let every
  ; authenticated user change them).
  !insertmacro Icacls '"$INSTDIR" /inheritance:r /grant:r ${SID_ADMINS}:(OI)(CI)F ${SID_SYSTEM}:(OI)(CI)F ${SID_USERS}:(OI)(CI)RX /C /Q'

  ; The state: kept over an install of another version (system.ini, the
  ; device's identity, the music, the logs stay as they are).
  CreateDirectory "$StateDir"
  CreateDirectory "$StateDir\logs"
  ; Nothing in the state folder is run; query files an earlier build left
  ; there (where any account could change them) go.
  Delete "$StateDir\cpuid.bat"
  Delete "$StateDir\diskid.bat"
  Delete "$StateDir\biosid.bat"
  !insertmacro Icacls '"$StateDir" /grant ${SID_USERS}:(OI)(CI)M /C /Q'

  ; Every user's login starts the launcher: a scheduled task with the
  ; account's highest rights, so that the launcher of an administrator
  ; account may start the player, which asks for administrator rights,
  ; without a prompt at every login. Where the task cannot be made, the
  ; machine's Run key (which starts it with the account's ordinary rights).
  Call RegisterLoginTask
  Pop $0
  ${If} $0 == "0"
    DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  ${Else}
    DetailPrint "no login task ($0): the Run key starts the launcher"
    WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\Tonvale_Launcher.exe"'
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  ; The player itself: it asks for administrator rights and, finding no
  ; launcher, starts one that then keeps it running.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\Tonvale.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"

  ; Programs and Features
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tonvale"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tonvale.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  !insertmacro DropSetAside "$INSTDIR"
  !insertmacro DropSetAside "$INSTDIR\platforms"
  !insertmacro DropSetAside "$INSTDIR\styles"
  !insertmacro DropSetAside "$INSTDIR\imageformats"
  !insertmacro DropSetAside "$INSTDIR\iconengines"
  SetErrorLevel 0
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  StrCpy $StateDir "$APPDATA\${PRODUCT}"
  Push "/VERYSILENT"
  Call un.FindOption
  Pop $0
  Pop $1
  ${If} $0 == "1"
    SetSilent silent
  ${EndIf}
  Push "/PURGE"
  Call un.FindOption
  Pop $0
  Pop $1
  StrCpy $Purge $0
  ${If} $Purge != "1"
  ${AndIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also delete the music, the settings and the logs in $StateDir?$\r$\n(Keep them to install Tonvale again on this PC.)" \
      IDNO +2
    StrCpy $Purge "1"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ; A launcher or player still running keeps its files until the restart.
  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  nsExec::ExecToLog 'schtasks /Delete /TN "${PRODUCT}" /F'
  Pop $0
  nsExec::ExecToLog 'taskkill /F /IM Tonvale_Launcher.exe'
  Pop $0
  nsExec::ExecToLog 'taskkill /F /IM Tonvale.exe'
  Pop $0
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  !define UNINSTALLING
  !include "${FILES}"
  !undef UNINSTALLING
  ; What the player and the updater made or were given beside the
  ; programs: the query files, the updater's trusted key setting, what the
  ; updater kept for a rollback and its bookkeeping.
  Delete "$INSTDIR\cpuid.bat"
  Delete "$INSTDIR\diskid.bat"
  Delete "$INSTDIR\biosid.bat"
  Delete "$INSTDIR\Update.ini"
  RMDir /r "$INSTDIR\previous"
  Delete "$INSTDIR\update-pending.json"
  Delete "$INSTDIR\update-failed.json"
  !insertmacro DropSetAside "$INSTDIR"
  !insertmacro DropSetAside "$INSTDIR\platforms"
  !insertmacro DropSetAside "$INSTDIR\styles"
  !insertmacro DropSetAside "$INSTDIR\imageformats"
  !insertmacro DropSetAside "$INSTDIR\iconengines"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR\platforms"
  RMDir "$INSTDIR\styles"
  RMDir "$INSTDIR\imageformats"
  RMDir "$INSTDIR\iconengines"
  RMDir "$INSTDIR\translations"
  RMDir /REBOOTOK "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${If} $Purge == "1"
    RMDir /r "$StateDir"
    DeleteRegKey HKLM "${DEVICE_KEY}"
    DetailPrint "state removed: $StateDir"
  ${Else}
    DetailPrint "state kept: $StateDir"
  ${EndIf}
SectionEnd
