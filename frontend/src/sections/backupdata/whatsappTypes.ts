// The WhatsApp records as the backup service answers them.
export interface WaChat {
  JID: string
  Name: string
  IsGroup: boolean
  LastTime: number
  MessageCount: number
  LastMessage: string
  LastMessageType: number
  AvatarDataURL: string
}

export interface WaMessage {
  ID: number
  FromMe: boolean
  SenderJID: string
  SenderName: string
  Text: string
  Time: number
  Type: number
  Kind: string
  MediaPath: string
  ThumbPath: string
  MotionPath: string
  MediaDataURL: string
  SystemEvent: string
  EventSubject: string
  EventActor: string
  CallIncoming: boolean
  CallMissed: boolean
  CallVideo: boolean
  CallDuration: number
}

export interface WaPage {
  Messages: WaMessage[]
  NextOffset: number
  HasMore: boolean
}

export interface WaBusiness {
  HasProfile: boolean
  Name: string
  Category: string
  Description: string
  Address: string
  Website: string
  Email: string
  MemberSince: string
}

export interface WaCallEntry {
  ID: number
  CallID: string
  Time: number
  Duration: number
  Missed: boolean
  Incoming: boolean
  Video: boolean
}

export interface WaCallGroup {
  AggregateID: number
  JID: string
  Name: string
  IsGroup: boolean
  Time: number
  Duration: number
  Missed: boolean
  Incoming: boolean
  Video: boolean
  Count: number
  AvatarDataURL: string
  Details: WaCallEntry[]
}

// The first letter of a name for an avatar without a picture.
export function initial(name: string): string {
  const c = [...name.trim()][0] ?? '?'
  return c.toUpperCase()
}
