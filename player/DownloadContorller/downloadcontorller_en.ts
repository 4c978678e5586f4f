<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>DownloadContorller</name>
    <message>
        <source>磁盘空间不足，歌曲下载已暂停，请清理磁盘空间</source>
        <translation>The disk is full: song downloads are paused. Please free some disk space.</translation>
    </message>
</context>
<context>
    <name>DownloadModel</name>
    <message>
        <source>等待</source>
        <translation>Waiting</translation>
    </message>
    <message>
        <source>等待重试</source>
        <translation>Waiting to retry</translation>
    </message>
</context>
</TS>
