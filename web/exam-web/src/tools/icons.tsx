// The pictures of external tools (named by a tool's `logo`) and of online resources (by type).

import type { SvgIconComponent } from '@mui/icons-material';
import AccountBalance from '@mui/icons-material/AccountBalance';
import AccountTree from '@mui/icons-material/AccountTree';
import Architecture from '@mui/icons-material/Architecture';
import AudioFile from '@mui/icons-material/AudioFile';
import BarChart from '@mui/icons-material/BarChart';
import Calculate from '@mui/icons-material/Calculate';
import CameraIndoor from '@mui/icons-material/CameraIndoor';
import ChromeReaderMode from '@mui/icons-material/ChromeReaderMode';
import Collections from '@mui/icons-material/Collections';
import Construction from '@mui/icons-material/Construction';
import CoPresent from '@mui/icons-material/CoPresent';
import DesignServices from '@mui/icons-material/DesignServices';
import Edit from '@mui/icons-material/Edit';
import FolderCopy from '@mui/icons-material/FolderCopy';
import Forum from '@mui/icons-material/Forum';
import Functions from '@mui/icons-material/Functions';
import Groups from '@mui/icons-material/Groups';
import Headphones from '@mui/icons-material/Headphones';
import HomeRepairService from '@mui/icons-material/HomeRepairService';
import Hub from '@mui/icons-material/Hub';
import Language from '@mui/icons-material/Language';
import Link from '@mui/icons-material/Link';
import LockOpen from '@mui/icons-material/LockOpen';
import ManageAccounts from '@mui/icons-material/ManageAccounts';
import Map from '@mui/icons-material/Map';
import MenuBook from '@mui/icons-material/MenuBook';
import Mic from '@mui/icons-material/Mic';
import People from '@mui/icons-material/People';
import PermMedia from '@mui/icons-material/PermMedia';
import PhoneInTalk from '@mui/icons-material/PhoneInTalk';
import PictureAsPdf from '@mui/icons-material/PictureAsPdf';
import PieChart from '@mui/icons-material/PieChart';
import Public from '@mui/icons-material/Public';
import QuestionAnswer from '@mui/icons-material/QuestionAnswer';
import School from '@mui/icons-material/School';
import Science from '@mui/icons-material/Science';
import ShowChart from '@mui/icons-material/ShowChart';
import Spellcheck from '@mui/icons-material/Spellcheck';
import TableChart from '@mui/icons-material/TableChart';
import TableView from '@mui/icons-material/TableView';
import Textsms from '@mui/icons-material/Textsms';
import VideoCameraFront from '@mui/icons-material/VideoCameraFront';
import Videocam from '@mui/icons-material/Videocam';
import YouTube from '@mui/icons-material/YouTube';
import { ONLINE_RESOURCE_TYPE } from './video';

export const DEFAULT_TOOL_ICON = 'PENCIL_RULER';

// Several names share one picture: a flask and an atom, the two calculators, the graduation caps,
// the two chalkboards, the globe and the atlas.
export const TOOL_ICONS: Record<string, SvgIconComponent> = {
  PENCIL_RULER: DesignServices,
  DRAFTING_COMPASS: Architecture,
  FLASK: Science,
  ATOM_ALT: Science,
  TOOLS: Construction,
  TOOLBOX: HomeRepairService,
  EDIT: Edit,
  CALCULATOR: Calculate,
  CALCULATOR_ALT: Calculate,
  USERS_CLASS: Groups,
  USERS: People,
  USERS_COG: ManageAccounts,
  USER_UNLOCK: LockOpen,
  UNIVERSITY: AccountBalance,
  GRADUATION_CAP: School,
  USER_GRADUATE: School,
  WEBCAM: VideoCameraFront,
  CAMERA_HOME: CameraIndoor,
  PHONE_VOLUME: PhoneInTalk,
  MICROPHONE_ALT: Mic,
  COMMENTS_ALT: Forum,
  COMMENT_DOTS: Textsms,
  COMMENTS: QuestionAnswer,
  VIDEO: Videocam,
  CHALKBOARD_TEACHER: CoPresent,
  CHALKBOARD: CoPresent,
  CHART_NETWORK: Hub,
  CHART_PIE: PieChart,
  CHART_BAR: BarChart,
  CHART_LINE: ShowChart,
  GLOBE_STAND: Public,
  GLOBE_EUROPE: Language,
  ATLAS: Language,
  MAP: Map,
  FOLDERS: FolderCopy,
  FOLDER_TREE: AccountTree,
  FILE_SPREADSHEET: TableView,
  FILE_AUDIO: AudioFile,
  BOOK_READER: ChromeReaderMode,
  BOOK_ALT: MenuBook,
  IMAGES: Collections,
  TABLE: TableChart,
  PHOTO_VIDEO: PermMedia,
  SPELL_CHECK: Spellcheck,
  FUNCTION: Functions,
};

// An unknown or empty name gives the default picture.
export const toolIconName = (logo: string): string => (Object.hasOwn(TOOL_ICONS, logo) ? logo : DEFAULT_TOOL_ICON);

export function ToolIcon({ logo }: { logo: string }) {
  const name = toolIconName(logo);
  const Icon = TOOL_ICONS[name];
  return <Icon data-icon={name} />;
}

const RESOURCE_ICONS: Record<number, SvgIconComponent> = {
  [ONLINE_RESOURCE_TYPE.AUDIO]: Headphones,
  [ONLINE_RESOURCE_TYPE.PDF]: PictureAsPdf,
  [ONLINE_RESOURCE_TYPE.URL]: Link,
  [ONLINE_RESOURCE_TYPE.YOUTUBE]: YouTube,
};

export function ResourceIcon({ type }: { type: number }) {
  const Icon = RESOURCE_ICONS[type] ?? Public;
  return <Icon data-resource-type={type} />;
}
