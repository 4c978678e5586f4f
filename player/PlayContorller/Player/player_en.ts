<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Player</name>
    <message>
        <source>没有错误</source>
        <translation>No error</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>无效的参数</source>
        <translation>Invalid argument</translation>
    </message>
    <message>
        <source>无效的操作</source>
        <translation>Invalid operation</translation>
    </message>
    <message>
        <source>内存不足</source>
        <translation>Out of memory</translation>
    </message>
    <message>
        <source>超出范围</source>
        <translation>Out of range</translation>
    </message>
    <message>
        <source>没有权限</source>
        <translation>Permission denied</translation>
    </message>
    <message>
        <source>资源不存在</source>
        <translation>Resource does not exist</translation>
    </message>
    <message>
        <source>资源已存在</source>
        <translation>Resource already exists</translation>
    </message>
    <message>
        <source>打开的文件太多</source>
        <translation>Too many open files</translation>
    </message>
    <message>
        <source>无效的文件</source>
        <translation>Invalid file</translation>
    </message>
    <message>
        <source>太大</source>
        <translation>Too large</translation>
    </message>
    <message>
        <source>路径太长</source>
        <translation>Path too long</translation>
    </message>
    <message>
        <source>名字太长</source>
        <translation>Name too long</translation>
    </message>
    <message>
        <source>目标目录不存在</source>
        <translation>Not a directory</translation>
    </message>
    <message>
        <source>目标是一个目录</source>
        <translation>Is a directory</translation>
    </message>
    <message>
        <source>目录不为空</source>
        <translation>Directory not empty</translation>
    </message>
    <message>
        <source>结束</source>
        <translation>At end</translation>
    </message>
    <message>
        <source>没有可用空间</source>
        <translation>No space available</translation>
    </message>
    <message>
        <source>设备或资源正忙</source>
        <translation>Device or resource busy</translation>
    </message>
    <message>
        <source>输入/输出 错误</source>
        <translation>Input/output error</translation>
    </message>
    <message>
        <source>中断</source>
        <translation>Interrupted</translation>
    </message>
    <message>
        <source>资源不可用</source>
        <translation>Resource unavailable</translation>
    </message>
    <message>
        <source>资源已被使用</source>
        <translation>Resource already in use</translation>
    </message>
    <message>
        <source>错误的地址</source>
        <translation>Bad address</translation>
    </message>
    <message>
        <source>非法请求</source>
        <translation>Illegal seek</translation>
    </message>
    <message>
        <source>非法管道</source>
        <translation>Broken pipe</translation>
    </message>
    <message>
        <source>死锁</source>
        <translation>Deadlock</translation>
    </message>
    <message>
        <source>链接太多</source>
        <translation>Too many links</translation>
    </message>
    <message>
        <source>没有实现</source>
        <translation>Not implemented</translation>
    </message>
    <message>
        <source>没有所需类型的消息</source>
        <translation>No message of desired type</translation>
    </message>
    <message>
        <source>无效的信息</source>
        <translation>Invalid message</translation>
    </message>
    <message>
        <source>无资料</source>
        <translation>No data available</translation>
    </message>
    <message>
        <source>无效的数据</source>
        <translation>Invalid data</translation>
    </message>
    <message>
        <source>超时</source>
        <translation>Timeout</translation>
    </message>
    <message>
        <source>网络不可用</source>
        <translation>Network unavailable</translation>
    </message>
    <message>
        <source>不是唯一的</source>
        <translation>Not unique</translation>
    </message>
    <message>
        <source>Socket operation on non-socket</source>
        <translation>Socket operation on non-socket</translation>
    </message>
    <message>
        <source>没有目标地址</source>
        <translation>Destination address required</translation>
    </message>
    <message>
        <source>套接字协议类型错误</source>
        <translation>Protocol wrong type for socket</translation>
    </message>
    <message>
        <source>协议不可用</source>
        <translation>Protocol not available</translation>
    </message>
    <message>
        <source>协议不支持</source>
        <translation>Protocol not supported</translation>
    </message>
    <message>
        <source>不支持协议族</source>
        <translation>Protocol family not supported</translation>
    </message>
    <message>
        <source>不支持地址族</source>
        <translation>Address family not supported</translation>
    </message>
    <message>
        <source>套接字类型不支持</source>
        <translation>Socket type not supported</translation>
    </message>
    <message>
        <source>连接重置</source>
        <translation>Connection reset</translation>
    </message>
    <message>
        <source>已经连接</source>
        <translation>Already connected</translation>
    </message>
    <message>
        <source>未连接</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>连接拒绝</source>
        <translation>Connection refused</translation>
    </message>
    <message>
        <source>没有端口</source>
        <translation>No host</translation>
    </message>
    <message>
        <source>作业进行中</source>
        <translation>Operation in progress</translation>
    </message>
    <message>
        <source>操作被取消</source>
        <translation>Operation cancelled</translation>
    </message>
    <message>
        <source>已映射的内存</source>
        <translation>Memory already mapped</translation>
    </message>
    <message>
        <source>不支持格式</source>
        <translation>Format not supported</translation>
    </message>
    <message>
        <source>不支持设备类型</source>
        <translation>Device type not supported</translation>
    </message>
    <message>
        <source>不支持共享模式</source>
        <translation>Share mode not supported</translation>
    </message>
    <message>
        <source>无后端</source>
        <translation>No backend</translation>
    </message>
    <message>
        <source>无设备</source>
        <translation>No device</translation>
    </message>
    <message>
        <source>未知API</source>
        <translation>API not found</translation>
    </message>
    <message>
        <source>设备配置无效</source>
        <translation>Invalid device config</translation>
    </message>
    <message>
        <source>设备未初始化</source>
        <translation>Device not initialized</translation>
    </message>
    <message>
        <source>设备未启动</source>
        <translation>Device not started</translation>
    </message>
    <message>
        <source>初始化后端失败</source>
        <translation>Failed to initialize backend</translation>
    </message>
    <message>
        <source>打开后端设备失败</source>
        <translation>Failed to open backend device</translation>
    </message>
    <message>
        <source>启用后端设备失败</source>
        <translation>Failed to start backend device</translation>
    </message>
    <message>
        <source>停止后端设备失败</source>
        <translation>Failed to stop backend device</translation>
    </message>
</context>
<context>
    <name>SdlSndfilePlayer</name>
    <message>
        <source>打开文件路径不存在</source>
        <translation>The file path does not exist</translation>
    </message>
    <message>
        <source>没有检测到声卡设备</source>
        <translation>No sound card detected</translation>
    </message>
</context>
</TS>
